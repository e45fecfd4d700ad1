// The cloud's realms, their second-level domains and their regions. This is configuration data
// of the cloud, kept as one table: a realm row lists every region (short code, region
// identifier) that belongs to it. vyr2 and vyr3 are the two government realms and share one
// domain; every other realm has its own.
#include "sdk/config/region.h"

namespace zorvex::sdk {

// Builds the table once, on the first call, as a function-local static (C++ makes that first
// initialisation safe when several threads call at once), and hands every caller a const reference
// to that same vector. Realms appear in the order of the rows, and each realm's regions in the
// order they are listed, so any code that walks the table sees the same order on each call.
const std::vector<BuiltinRealm>& BuiltinRealmData() {
  // Each row is {realm, second-level domain, {short code, region identifier} pairs}. All of these
  // are string_views over string literals, which have static storage, so the views stay valid for
  // the whole life of the process. A region belongs to the realm whose row lists it. The domain
  // column is what a region's realm resolves to when a service host name is formed.
  static const std::vector<BuiltinRealm> kData = {
      {"vyr1",
       "zorvexcloud.com",
       {
           {"iad", "re-vovuved-1"},   {"phx", "us-phoenix-1"},  {"fra", "eu-frankfurt-1"},
           {"lhr", "uk-london-1"},    {"kgu", "ti-kigisu-1"},   {"rnu", "ti-ranivepu-2"},
           {"stu", "mo-satifu-1"},    {"kka", "lo-kakoga-1"},   {"fvu", "re-fevenu-1"},
           {"fzd", "ka-fuzebud-1"},   {"zni", "lo-zanirari-1"}, {"mpd", "zu-mipebumid-1"},
           {"nrt", "mo-narofot-1"},   {"fve", "ka-fevane-1"},   {"tnt", "lo-tonuzit-1"},
           {"vnt", "ve-vunagit-1"},   {"kzu", "na-kazatu-1"},   {"pnr", "ti-pinirir-1"},
           {"rgr", "ka-ragokur-2"},   {"tvr", "ti-tivadir-1"},  {"kla", "su-kelifela-2"},
           {"prr", "ka-porakur-2"},   {"spd", "lo-supivid-1"},  {"bgt", "ve-buguzot-1"},
           {"lsi", "ka-lesurafi-2"},  {"svs", "ka-sovosis-1"},  {"kkn", "ti-kikopanin-1"},
           {"mzi", "zu-mozuroli-1"},  {"ggo", "su-guganino-1"}, {"vps", "re-vupupos-1"},
           {"mno", "lo-monefo-1"},    {"vtd", "zu-vutuzod-1"},  {"nss", "na-noserus-1"},
           {"ltn", "ve-litikilun-1"}, {"sgu", "su-segapu-1"},   {"zes", "na-zezetos-1"},
           {"vnd", "pe-vunozad-1"},   {"rrn", "pe-ruraten-1"},  {"pfn", "mo-pefigon-1"},
           {"vku", "re-vekozu-1"},    {"sps", "zu-sapufos-1"},
       }},
      {"vyr2",
       "zorvexgovcloud.com",
       {{"pbt", "re-pabufilot-1"}, {"fzi", "ka-fizoki-1"}, {"vso", "su-vesaro-1"}}},
      {"vyr3",
       "zorvexgovcloud.com",
       {{"dpo", "ti-depipo-1"}, {"spu", "ve-soposu-1"}, {"zme", "pe-zumisile-1"}}},
      {"vyr4", "zorvexgovcloud.uk", {{"vfn", "na-vefirogen-1"}, {"sdd", "zu-sodeguged-1"}}},
      {"vyr8", "zorvexcloud8.com", {{"zgr", "lo-zugizor-1"}, {"vms", "su-vamotes-1"}}},
      {"vyr9", "zorvexcloud9.com", {{"smo", "lo-somoto-1"}, {"pza", "ti-pazoba-1"}}},
      {"vyr10", "zorvexcloud10.com", {{"bns", "pe-bonones-1"}, {"rrt", "lo-rerosasat-1"}}},
      {"vyr14", "zorvexcloud14.com", {{"fbr", "pe-febolar-1"}, {"lrd", "su-lererobid-1"}}},
      {"vyr15", "zorvexcloud15.com", {{"mbe", "re-mabipe-1"}, {"smt", "su-semuzot-1"}}},
      {"vyr19", "zorvexcloud19.eu", {{"vbu", "na-vaboku-2"}, {"ldd", "na-lidired-1"}}},
      {"vyr20", "zorvexcloud20.com", {{"lft", "pe-lafedot-1"}, {"zgn", "ve-zugegin-1"}}},
      {"vyr21", "zorvexcloud21.com", {{"mzt", "re-miziduret-1"}, {"lnr", "ka-linulor-1"}}},
      {"vyr23", "zorvexcloud23.com", {{"gzs", "na-guzolibes-1"}, {"zzd", "re-zozinizod-1"}}},
      {"vyr24", "zorvexcloud24.eu", {{"gse", "ti-gisaneve-1"}, {"rde", "ka-radupe-2"}}},
      {"vyr26", "zorvexcloud26.com", {{"nbs", "ti-nibumes-1"}, {"kda", "zu-kedeka-1"}}},
      {"vyr29", "zorvexcloud29.com", {{"gnt", "mo-gunikerot-1"}}},
      {"vyr35", "zorvexcloud35.com", {{"dku", "re-dukulu-1"}}},
  };
  // The reference stays valid until the process exits, because kData is never destroyed or
  // rebuilt; callers may keep it or the views inside it.
  return kData;
}

}  // namespace zorvex::sdk

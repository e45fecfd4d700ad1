// One instance-agent call as both jobs make it: an attempt on a cached client, timed and logged,
// and one more attempt against the fallback host when the first got no answer at all.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/common/logger/logger.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/strings.h"
#include "updater/cached_client.h"

namespace zorvex::updater {

// True when a call got no HTTP answer at all (name resolution, connection, TLS, time-out): only
// then does an instance-agent call try its fallback host.
bool isTransportLevelError(const base::Error& err);
// The time since `start` on `clock`'s monotonic reading, rounded to the millisecond, for the
// "took" of a call's log line.
base::Duration tookSince(const base::Clock& clock, base::MonoTime start);

// An instance-agent call with its one fallback: `attempt(hostOverride)` runs once with no
// override (the client's own host), and once more against `fallbackHost` when that got no
// answer at all and a fallback host is known; the first failure is logged before the second.
template <typename Attempt>
auto callWithFallbackHost(const std::string& fallbackHost, Attempt&& attempt)
    -> decltype(attempt(std::string())) {
  auto first = attempt(std::string());
  if (first.ok() || !isTransportLevelError(first.error()) || fallbackHost.empty()) return first;
  logger::Printf("%v\n", first.error());
  logger::Printf("Falling back to %v\n", fallbackHost);
  return attempt(fallbackHost);
}

// The log texts of one instance-agent operation's attempts: the client's name (in "could not
// initialize <client>, <error>"), and the formats of the failure (took, error) and of the
// success (request id, HTTP status, took).
struct AttemptTexts {
  const char* client;
  const char* failed;
  const char* succeeded;
};

// One attempt of an instance-agent call: the client from `slot` (made by `get` when needed),
// and with a host override a copy of it bound to that host, which takes the cached one's place
// so later calls keep it until the client is made anew (a call still running on the old one is
// not disturbed). `call(client)` is timed on `clock` and its outcome logged.
template <typename Client, typename Get, typename Call>
auto attemptOn(const base::Clock& clock, CachedClient<Client>& slot, Get&& get,
               const AttemptTexts& texts, const std::string& hostOverride, Call&& call)
    -> decltype(call(std::declval<Client&>())) {
  base::Result<std::shared_ptr<Client>> client = get();
  if (!client.ok()) {
    logger::Print("could not initialize " + std::string(texts.client) + ", " +
                  client.error().message());
    return client.error();
  }
  std::shared_ptr<Client> c = *client;
  if (!hostOverride.empty()) {
    auto moved = std::make_shared<Client>(*c);
    moved->Host = hostOverride;
    slot.Set(moved);
    c = moved;
  }
  const base::MonoTime start = clock.Monotonic();
  auto result = call(*c);
  const base::Duration took = tookSince(clock, start);
  if (!result.ok()) {
    logger::Printf(texts.failed, took, result.error());
    return result;
  }
  logger::Printf(texts.succeeded, base::CutText(result->WmkRequestId.value_or("")),
                 result->RawResponse ? result->RawResponse->status_code : 0, took);
  return result;
}

}  // namespace zorvex::updater

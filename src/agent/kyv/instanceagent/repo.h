// A package repository entry: where the repository index of a region lives. It is both a record
// of the instance-agent service and an entry of the updater configuration's `repos` list.
#pragma once

#include <optional>
#include <string>

namespace zorvex::sdk {
template <typename T>
class RecordDescriptor;
}  // namespace zorvex::sdk

namespace zorvex::instanceagent {

struct Repo {
  std::optional<std::string> Id;
  std::optional<std::string> Url;
  std::optional<std::string> Region;

  // JSON keys "id", "url", "region".
  static const sdk::RecordDescriptor<Repo>& Descriptor();
  std::string String() const;
};

}  // namespace zorvex::instanceagent

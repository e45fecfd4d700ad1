// Enumerations of the instance-agent service, text values with their tables. The updater sets
// none of them; HeartbeatInfoInstanceStateEnum has no table of its own and takes any text.
#pragma once

#include <array>
#include <string_view>

#include "sdk/records/record.h"

namespace zorvex::instanceagent {

// Table of five delivery states shared by the execution and execution-summary delivery enums; the
// command-info enum uses the next table, which lacks "ACKED_CANCELED".
inline constexpr std::array<std::string_view, 5> kCommandExecutionDeliveryStates = {
    "VISIBLE", "PENDING", "ACKED", "ACKED_CANCELED", "EXPIRED"};
inline constexpr std::array<std::string_view, 4> kCommandInfoDeliveryStates = {"VISIBLE", "PENDING",
                                                                               "ACKED", "EXPIRED"};
// Shared by three lifecycle enums, the update-details one among them, so a state added here
// becomes valid for all three at once.
inline constexpr std::array<std::string_view, 6> kCommandExecutionLifecycleStates = {
    "ACCEPTED", "IN_PROGRESS", "SUCCEEDED", "FAILED", "TIMED_OUT", "CANCELED"};
// Besides the two output-type enums, the command source-type enum also draws its values from this
// table.
inline constexpr std::array<std::string_view, 3> kCommandOutputTypes = {
    "TEXT", "OBJECT_STORAGE_URI", "OBJECT_STORAGE_TUPLE"};
inline constexpr std::array<std::string_view, 4> kPluginStatuses = {"RUNNING", "STOPPED",
                                                                    "NOT_SUPPORTED", "INVALID"};
// Sort keys shared by the sort-by enums of all five list operations; kSortOrders below plays the
// same part for their sort-order enums.
inline constexpr std::array<std::string_view, 2> kSortBys = {"TIMECREATED", "DISPLAYNAME"};
inline constexpr std::array<std::string_view, 2> kSortOrders = {"ASC", "DESC"};

// Each use makes its own struct deriving from sdk::TextEnum with itself and its table as
// arguments, and inheriting TextEnum's constructors. Because each is a separate type, two enums
// built on the same table are still distinct types.
#define ZORVEX_INSTANCEAGENT_ENUM(Name, values) \
  struct Name : sdk::TextEnum<Name, values> {   \
    using TextEnum::TextEnum;                   \
  }

ZORVEX_INSTANCEAGENT_ENUM(HeartbeatInfoInstanceStateEnum, sdk::kNoEnumValues);

// The execution and execution-summary delivery enums take the same five texts.
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandExecutionDeliveryStateEnum,
                          kCommandExecutionDeliveryStates);
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandExecutionSummaryDeliveryStateEnum,
                          kCommandExecutionDeliveryStates);
// Built on the four-entry table, so "ACKED_CANCELED" is not among this enum's values.
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandInfoDeliveryStateEnum, kCommandInfoDeliveryStates);

ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandExecutionLifecycleStateEnum,
                          kCommandExecutionLifecycleStates);
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandExecutionSummaryLifecycleStateEnum,
                          kCommandExecutionLifecycleStates);
ZORVEX_INSTANCEAGENT_ENUM(UpdateInstanceAgentCommandExecutionDetailsLifecycleStateEnum,
                          kCommandExecutionLifecycleStates);

// All three enums built on kCommandOutputTypes take the same three texts.
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandExecutionOutputContentOutputTypeEnum,
                          kCommandOutputTypes);
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandOutputDetailsOutputTypeEnum, kCommandOutputTypes);
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentCommandSourceDetailsSourceTypeEnum, kCommandOutputTypes);

// The plugin, plugin-summary and list-filter status enums all take the same four texts.
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentPluginStatusEnum, kPluginStatuses);
ZORVEX_INSTANCEAGENT_ENUM(InstanceAgentPluginSummaryStatusEnum, kPluginStatuses);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentPluginsStatusEnum, kPluginStatuses);

// One sort-by enum for each list operation, all built on the same two keys.
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentCommandExecutionsSortByEnum, kSortBys);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentCommandsSortByEnum, kSortBys);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentPluginsSortByEnum, kSortBys);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceagentAvailablePluginsSortByEnum, kSortBys);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceagentSupportedPluginsSortByEnum, kSortBys);

// One sort-order enum for each list operation, each taking only "ASC" or "DESC".
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentCommandExecutionsSortOrderEnum, kSortOrders);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentCommandsSortOrderEnum, kSortOrders);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceAgentPluginsSortOrderEnum, kSortOrders);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceagentAvailablePluginsSortOrderEnum, kSortOrders);
ZORVEX_INSTANCEAGENT_ENUM(ListInstanceagentSupportedPluginsSortOrderEnum, kSortOrders);

#undef ZORVEX_INSTANCEAGENT_ENUM

}  // namespace zorvex::instanceagent

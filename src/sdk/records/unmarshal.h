// Decoding of success answers into tagged response records: each field says by its presentIn
// tag whether it comes from the body or from a header.
#pragma once

#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/records/record.h"

namespace zorvex::sdk {

base::Status UnmarshalResponseTo(Response& response, const RecordRef& record);

// Fills `record` (a record, or a reference to one) from the response. Stops at the first field
// that fails; fields decoded before it stay set. A binary body field receives the stream itself,
// which the caller then owns and closes.
template <typename T>
base::Status UnmarshalResponse(Response& response, T& record) {
  return UnmarshalResponseTo(response, RefTo(record));
}

// Closes the body unless there is none or the answer is an event stream.
void CloseBodyIfValid(Response* response);

// The layouts tried for Date and LastModified header fields, in order.
const std::vector<std::string>& HeaderTimeFormats();

}  // namespace zorvex::sdk

// The message buffer: what the updater reported since the last heartbeat, which the next
// heartbeat carries to the instance-agent service. The start sequence and the upgrade job report
// into it; the heartbeat takes it whole and may put an undelivered part back once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "agent/common/logger/logger.h"
#include "base/format.h"

namespace zorvex::updater {

// The message buffer never holds more than this many bytes: a message is stored whole while the
// buffer's length plus its own stays below this, its line end taking the last byte.
inline constexpr size_t kMaxLogMessageBytes = 1024;

class MessageBuffer {
 public:
  MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Reports a message: logs it and keeps it for the next heartbeat. A message whose length
  // added to the buffer's reaches kMaxLogMessageBytes is kept as far as it fits, ending with a
  // cut mark ("...(N bytes)") and its line end, or left out when not even the mark fits; either
  // way "Log message length exceeds max limit of 1024 bytes" is logged.
  template <typename... Args>
  void logMessagesf(logger::LocText format, const Args&... args) {
    addLogMessage(format, base::Sprintf(format.text, args...));
  }
  // The buffer's whole content; the buffer is emptied.
  std::string getLogMessages();
  // How many bytes the buffer holds; it is left as it is.
  size_t pendingBytes();
  // The buffer's whole content, and how many bytes at its start are messages that an
  // undelivered heartbeat already put back; the buffer is emptied.
  struct TakenMessages {
    std::string text;
    size_t returned = 0;
  };
  TakenMessages takeLogMessages();
  // Puts the messages of a heartbeat that was not delivered back in front of those reported
  // since, within the same bound: the oldest are kept, and what no longer fits of the newer
  // ones is cut as above (logged). They are marked as put back: the heartbeat puts a message
  // back once at most.
  void putBackLogMessages(std::string messages);

 private:
  void addLogMessage(const logger::LocText& where, const std::string& message);

  std::mutex lock;  // guards updaterMessage and returnedBytes_
  std::string updaterMessage;
  // The length of the start of updaterMessage that an undelivered heartbeat put back.
  size_t returnedBytes_ = 0;
};

}  // namespace zorvex::updater

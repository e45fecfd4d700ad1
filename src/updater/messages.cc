#include "updater/messages.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace zorvex::updater {

MessageBuffer::MessageBuffer() { updaterMessage.reserve(kMaxLogMessageBytes); }

namespace {

enum class Fit { kWhole, kCut, kDropped };

// Appends `text` (one or more messages, each ending with its line end) to the message buffer,
// which never holds more than kMaxLogMessageBytes: what does not fit is cut, keeping its start
// and ending with the cut mark of base::CutText and a line end; when not even the mark fits,
// nothing is added. For one message this is the rule "stored whole while the buffer's length
// plus the message's length stays below the bound" (1000 + 23 bytes, plus the line end, fill
// the buffer exactly).
Fit appendWithinBound(std::string& buffer, std::string_view text) {
  if (buffer.size() + text.size() <= kMaxLogMessageBytes) {
    buffer.append(text);
    return Fit::kWhole;
  }
  if (buffer.size() + 1 >= kMaxLogMessageBytes) return Fit::kDropped;
  const size_t room = kMaxLogMessageBytes - buffer.size() - 1;  // the line end after the cut
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string cut = base::CutText(text, room);
  if (cut.size() > room) return Fit::kDropped;
  buffer.append(cut);
  buffer.push_back('\n');
  return Fit::kCut;
}

}  // namespace

void MessageBuffer::addLogMessage(const logger::LocText& where, const std::string& message) {
  logger::Output(where.file, where.line, message);
  std::lock_guard guard(lock);
  // Cut or left out, the message did not fit whole: the same line says so.
  if (appendWithinBound(updaterMessage, message + "\n") != Fit::kWhole) {
    logger::Printf("Log message length exceeds max limit of %d bytes", kMaxLogMessageBytes);
  }
}

void MessageBuffer::putBackLogMessages(std::string messages) {
  if (messages.empty()) return;
  std::lock_guard guard(lock);
  std::string newer = std::move(updaterMessage);
  const size_t newerReturned = returnedBytes_;
  updaterMessage = std::move(messages);
  updaterMessage.reserve(kMaxLogMessageBytes);
  returnedBytes_ = updaterMessage.size();
  if (newer.empty()) return;
  const size_t before = updaterMessage.size();
  const Fit fit = appendWithinBound(updaterMessage, newer);
  // Messages that another heartbeat run put back meanwhile stay marked as such, as far as they
  // were kept.
  returnedBytes_ += std::min(newerReturned, updaterMessage.size() - before);
  switch (fit) {
    case Fit::kWhole:
      break;
    case Fit::kCut:
      logger::Printf(
          "Messages of an undelivered heartbeat put back; newer messages cut to fit the max "
          "limit of %d bytes",
          kMaxLogMessageBytes);
      break;
    case Fit::kDropped:
      logger::Printf(
          "Messages of an undelivered heartbeat put back; %d bytes of newer messages dropped to "
          "fit the max limit of %d bytes",
          newer.size(), kMaxLogMessageBytes);
      break;
  }
}

MessageBuffer::TakenMessages MessageBuffer::takeLogMessages() {
  std::lock_guard guard(lock);
  TakenMessages out{std::move(updaterMessage), returnedBytes_};
  updaterMessage.clear();
  updaterMessage.reserve(kMaxLogMessageBytes);
  returnedBytes_ = 0;
  return out;
}

std::string MessageBuffer::getLogMessages() { return takeLogMessages().text; }

size_t MessageBuffer::pendingBytes() {
  std::lock_guard guard(lock);
  return updaterMessage.size();
}

}  // namespace zorvex::updater

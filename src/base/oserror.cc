/*
 * Formats errno values as lower-cased strerror text and builds file-operation errors from them,
 * marking ENOENT as not found.
 */
#include "base/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zorvex::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The byte goes through unsigned char because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message.append(path);
  message += ": ";
  message += ErrnoText(err);
  return Error(std::move(message), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace zorvex::base

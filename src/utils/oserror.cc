/*
 * Builds error statuses in layers: PathError joins operation and path, and OsError adds the text
 * from ErrnoText and the code for the errno.
 */
#include "utils/oserror.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace dulm::utils {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "No such file" becomes "no such file", but a text starting with two capitals, such as an
  // acronym, stays as it is.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

absl::Status OsError(std::string_view what, int err) {
  std::string msg;
  msg.append(what).append(": ").append(ErrnoText(err));
  return absl::Status(absl::ErrnoToStatusCode(err), msg);
}

absl::Status PathError(std::string_view op, std::string_view path, int err) {
  std::string what;
  what.append(op).append(" ").append(path);
  return OsError(what, err);
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace dulm::utils

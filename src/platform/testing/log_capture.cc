/*
 * Collects log lines in memory behind one mutex and hands back copies: whole, filtered by level,
 * or cut down to their msg value. Write appends under the lock, the unfiltered Lines copies under
 * it, and everything else works on that copy, so filtering and MessageOf run with the lock
 * released.
 */
#include "platform/testing/log_capture.h"

namespace dulm::testing {

LogCapture::LogCapture(log::Logger* logger) : logger_(logger) {
  if (logger_ != nullptr) logger_->SetOutput(this);
}

LogCapture::~LogCapture() {
  // Detaches before the members go away, so the logger keeps no pointer to a dead object. The
  // logger must still exist here.
  if (logger_ != nullptr) logger_->SetOutput(nullptr);
}

absl::Status LogCapture::Write(std::string_view line) {
  sync::MutexLock lock(&mu_);
  lines_.emplace_back(line);
  return absl::OkStatus();
}

std::vector<std::string> LogCapture::Lines() const {
  sync::MutexLock lock(&mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Lines(std::string_view level) const {
  std::vector<std::string> out;
  const std::string marker = " level=" + std::string(level) + " ";
  for (std::string& line : Lines()) {
    // The space on each side demands the whole value, so "warn" does not match " level=warning ".
    // A line that ends right after its level is not matched either.
    if (line.find(marker) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) out.push_back(MessageOf(line));
  return out;
}

std::vector<std::string> LogCapture::Messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines(level)) out.push_back(MessageOf(line));
  return out;
}

std::string MessageOf(std::string_view line) {
  size_t at = line.find(" msg=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + 5);
  std::string out;
  if (rest.empty() || rest[0] != '"') {
    // With no space or newline, end is npos and substr takes the rest.
    size_t end = rest.find_first_of(" \n");
    return std::string(rest.substr(0, end));
  }
  // Starts past the opening quote and stops at the first unescaped one, or at the end of the text
  // when nothing closes it.
  for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '"' || rest[i + 1] == '\\')) {
      ++i;
    }
    out.push_back(rest[i]);
  }
  return out;
}

}  // namespace dulm::testing

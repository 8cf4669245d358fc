#include "oa/warn.h"

#include "config/config.h"
#include "oa/transport.h"
#include "platform/jsontext/jsontext.h"
#include "utils/time.h"

namespace dulm::oa {
namespace internal {
namespace {

// body := head list middle time tail
constexpr std::string_view kHead =
    R"(mutation{mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:"{\"warnLists\":)";
constexpr std::string_view kMiddle = R"(, \"warnTime\":\")";
constexpr std::string_view kTail = R"(\"}") {update}})";

// Appends `s` as the inside of a GraphQL string: "\" becomes "\\", then '"' becomes '\"'.
void AppendGraphQLEscaped(std::string* out, std::string_view s) {
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const auto space_at = [&](size_t i, size_t* len) {
    char32_t c;
    *len = jsontext::DecodeUtf8(s, i, &c);
    return *len > 0 && (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 ||
                        c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
                        c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000);
  };
  size_t len;
  while (!s.empty() && space_at(0, &len)) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;  // back to the first byte of the last character
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    if (!space_at(start, &len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string UploadBody(const std::vector<std::string>& findings, std::string_view time_text) {
  std::string body;
  body.append(kHead);
  body.push_back('[');
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) body.push_back(',');
    AppendGraphQLEscaped(&body, findings[i]);
  }
  body.push_back(']');
  body.append(kMiddle);
  body.append(time_text);
  body.append(kTail);
  return body;
}

}  // namespace internal

std::string WarnInfoText(std::string_view name, const std::vector<std::string>& paths) {
  std::string out = "{\"Name\":";
  jsontext::AppendString(&out, name);
  out.append(",\"Path\":[");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    jsontext::AppendString(&out, paths[i]);
  }
  out.append("]}");
  return out;
}

absl::Status UpdateWarnLists(const std::vector<std::string>& findings, int64_t reported,
                             const Endpoint& endpoint) {
  const std::string body = internal::UploadBody(findings, utils::UnixToStr(reported));
  const std::string token = config::Get().Token.Get();
  config::Log().Infof("body: %s", body);

  absl::StatusOr<internal::Response> resp = internal::Post(
      body, token,
      internal::PostOptions{.close_connection = true,
                            .endpoint = endpoint,
                            .max_body = internal::kMaxUploadAnswer});
  if (absl::IsOutOfRange(resp.status())) resp = absl::OutOfRangeError("upload answer too large");
  if (!resp.ok()) {
    config::Log().Errorf("UpdateBlackList: %+v", resp.status());
    return resp.status();
  }
  const std::string text(internal::TrimSpace(resp->body));
  config::Log().Infof("UpdateInfo: %+v", text);
  if (text.find(internal::kSuccessMarker) != std::string::npos) return absl::OkStatus();
  config::Log().Errorf("UpdateList  上传失败: %+v", text);
  return absl::UnknownError(text);
}

}  // namespace dulm::oa

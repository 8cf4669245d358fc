#include <cstdio>

#include "message.h"

#include <nlohmann/json.hpp>

#include "graphql.h"
#include "platform/jsontext/jsontext.h"

namespace dulm::oadev {
namespace {

using Json = nlohmann::json;

// "YYYY-MM-DD HH:MM:SS" with months 01-12, days 01-31, hours 00-23, minutes and seconds 00-59.
bool IsWarnTime(const std::string& t) {
  static constexpr char kForm[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof kForm - 1) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kForm[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kForm[i]) return false;
  }
  const auto num = [&](size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  return num(5) >= 1 && num(5) <= 12 && num(8) >= 1 && num(8) <= 31 && num(11) <= 23 &&
         num(14) <= 59 && num(17) <= 59;
}

bool CheckWarnInfo(const Json& w, std::string* why) {
  if (!w.is_object() || w.size() != 2 || !w.contains("Name") || !w.contains("Path")) {
    *why = "a warnLists item is not an object of Name and Path: " + w.dump();
    return false;
  }
  if (!w["Name"].is_string()) {
    *why = "Name is not a string";
    return false;
  }
  if (!w["Path"].is_array()) {
    *why = "Path is not an array";
    return false;
  }
  for (const Json& p : w["Path"]) {
    if (!p.is_string()) {
      *why = "a Path item is not a string";
      return false;
    }
  }
  return true;
}

bool CheckMessage(const std::string& msg, std::string* why) {
  const Json m = Json::parse(msg, nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded()) {
    *why = "msg is not JSON";
    return false;
  }
  if (!m.is_object() || m.size() != 2 || !m.contains("warnLists") || !m.contains("warnTime")) {
    *why = "msg is not an object of warnLists and warnTime";
    return false;
  }
  if (!m["warnLists"].is_array()) {
    *why = "warnLists is not an array";
    return false;
  }
  for (const Json& w : m["warnLists"]) {
    if (!CheckWarnInfo(w, why)) return false;
  }
  if (!m["warnTime"].is_string() || !IsWarnTime(m["warnTime"].get<std::string>())) {
    *why = "warnTime is not \"YYYY-MM-DD HH:MM:SS\"";
    return false;
  }
  return true;
}

const Value* StringArgument(const Field& f, const std::string& name) {
  const auto it = f.arguments.find(name);
  if (it == f.arguments.end() || it->second.kind != Value::kString) return nullptr;
  return &it->second;
}

}  // namespace

Request::Kind Classify(std::string_view body, Request* r, std::string* why) {
  Operation op;
  if (!ParseOperation(body, &op, why)) {
    *why = "not GraphQL: " + *why;
    return Request::kBad;
  }
  if (op.fields.size() != 1) {
    *why = "one field expected";
    return Request::kBad;
  }
  const Field& f = op.fields[0];
  const Value* action = StringArgument(f, "action");
  if (op.type == "query" && f.name == "queryDiskIllegalSoftware" && action != nullptr &&
      action->text == "findList" && f.arguments.size() == 1) {
    return Request::kBlackList;
  }
  const Value* msg = StringArgument(f, "msg");
  if (op.type == "mutation" && f.name == "mutationDiskIllegalSoftwareInfo" &&
      action != nullptr && action->text == "addDisk" && msg != nullptr &&
      f.arguments.size() == 2) {
    if (!CheckMessage(msg->text, why)) return Request::kBad;
    r->message = msg->text;
    return Request::kUpload;
  }
  *why = "unknown operation";
  return Request::kBad;
}

std::string ErrorBody(std::string_view why) {
  return R"({"errors":[{"message":)" + jsontext::String(why) + R"(}],"success":false})";
}

std::string RequestLogLine(const std::string& method, const std::string& target,
                           const std::string& authorization, const std::string& content_type,
                           const std::string& connection, const std::string& accept_encoding,
                           const std::string& body, double at) {
  std::string line = "{\"method\":" + jsontext::String(method);
  line += ",\"target\":" + jsontext::String(target);
  line += ",\"authorization\":" + jsontext::String(authorization);
  line += ",\"content_type\":" + jsontext::String(content_type);
  line += ",\"connection\":" + jsontext::String(connection);
  line += ",\"accept_encoding\":" + jsontext::String(accept_encoding);
  char when[32];
  std::snprintf(when, sizeof when, "%.3f", at);
  line += ",\"at\":";
  line += when;
  line += ",\"body\":" + jsontext::String(body) + "}";
  return line;
}

}  // namespace dulm::oadev

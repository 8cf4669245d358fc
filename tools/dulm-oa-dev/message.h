// What the stand-in OA server makes of a request body, and the texts it answers with.

#ifndef DULM_TOOLS_OA_DEV_MESSAGE_H_
#define DULM_TOOLS_OA_DEV_MESSAGE_H_

#include <string>
#include <string_view>

namespace dulm::oadev {

// The answer to an accepted upload; it holds the agent's success marker.
inline constexpr std::string_view kUploadAccepted =
    R"({"mutationDiskIllegalSoftwareInfo":{"update":1},"success":true})";

struct Request {
  enum Kind { kBad, kBlackList, kUpload };
  std::string message;  // kUpload: the msg argument as decoded from the GraphQL string
};

// kBlackList for the query {queryDiskIllegalSoftware(action:"findList"){...}}; kUpload for the
// mutation mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:"...") whose msg is the JSON
// object {"warnLists":[{"Name":text,"Path":[text,...]},...],"warnTime":"YYYY-MM-DD HH:MM:SS"}
// with exactly these members; kBad otherwise, with the reason in *why.
Request::Kind Classify(std::string_view body, Request* r, std::string* why);

// {"errors":[{"message":<why>}],"success":false}
std::string ErrorBody(std::string_view why);

// One JSON line describing a request received at `at` (Unix seconds).
std::string RequestLogLine(const std::string& method, const std::string& target,
                           const std::string& authorization, const std::string& content_type,
                           const std::string& connection, const std::string& accept_encoding,
                           const std::string& body, double at);

}  // namespace dulm::oadev

#endif  // DULM_TOOLS_OA_DEV_MESSAGE_H_

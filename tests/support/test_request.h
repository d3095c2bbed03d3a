// The request that a handler under test is given, with the storage its views point into.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/request_target.h"

namespace testing_support {

// A request as the HTTP layer hands it out, built from a method and a request target
// ("/a%20b?x=1"). The decoded path comes from percent-decoding the target's path; the raw
// path is kept only when it differs from the standard escaping of the decoded one.
class TestRequest {
 public:
  // `target` goes through the server's own request-target parser, so that a handler
  // sees the decoded and raw paths as it would behind a connection; a target the server
  // refuses with 400 fails the test. A target without its leading "/" ("x/y.html") is a
  // request as a handler behind prefix stripping sees it: parsed with the "/", which the
  // stripping then takes off both paths.
  TestRequest(std::string_view method, std::string_view target, int proto_minor = 1)
      : method_(method), target_(target) {
    const bool stripped =
        !target_.starts_with('/') && target_ != "*" && target_.find("://") == std::string::npos;
    parsed_target_ = stripped ? "/" + target_ : target_;
    platform::http::RequestTarget parsed;
    if (!platform::http::ParseRequestTarget(parsed_target_, parsed, storage_, scratch_)) {
      ADD_FAILURE() << "the server refuses the target " << target_;
    }
    if (stripped) {
      parsed.url.path.remove_prefix(std::min<size_t>(1, parsed.url.path.size()));
      if (parsed.url.raw_path.starts_with('/')) parsed.url.raw_path.remove_prefix(1);
    }
    req_.method = method_;
    req_.proto_minor = proto_minor;
    req_.request_uri = target_;
    req_.url = parsed.url;
    req_.host = parsed.host.empty() ? std::string_view("example.test") : parsed.host;
    req_.remote_addr = "127.0.0.1:40000";
    req_.header = &header_;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  platform::http::Header& Headers() { return header_; }
  operator const platform::http::Request&() const { return req_; }
  const platform::http::Request& get() const { return req_; }

 private:
  std::string method_;
  std::string target_;
  std::string parsed_target_;  // the paths of the request point into it or into storage_
  std::string storage_;
  std::string scratch_;
  platform::http::Header header_;
  platform::http::Request req_;
};

}  // namespace testing_support

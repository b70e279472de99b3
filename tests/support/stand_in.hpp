#pragma once
// The local stand-in service (devservice/) started as a child process for one test, with a
// small client for its control API.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "link/http_client.hpp"

extern char** environ;

namespace qb::test {

class StandIn {
 public:
  // Starts `node devservice/server.js --port 0` and reads the port from its listening line.
  // Installs the service's packages first when they are missing.
  Status start() {
    const std::filesystem::path dir = serviceDir();
    std::vector<std::string> env;
    for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
    if (!std::filesystem::exists(dir / "node_modules")) {
      base::SpawnSpec npm{.path = "/usr/bin/npm", .args = {"ci", "--no-audit", "--no-fund"}, .env = env,
                          .dir = dir.string(), .stderr_mode = base::StderrMode::to_stdout};
      auto p = base::Process::spawn(npm);
      if (!p) return fail(p.error());
      auto st = p->wait(Context::background().with_timeout(std::chrono::minutes(3)));
      if (!st || !st->success()) return fail("npm ci failed");
    }
    base::SpawnSpec spec{.path = "/usr/bin/node", .args = {"server.js", "--port", "0"}, .env = env,
                         .dir = dir.string()};
    auto p = base::Process::spawn(spec);
    if (!p) return fail(p.error());
    proc_.emplace(std::move(*p));
    auto line = proc_->read_line(4096, Context::background().with_timeout(std::chrono::seconds(30)));
    if (!line || line->kind != base::Line::line) return fail("no listening line: " + proc_->stderr_tail());
    boost::system::error_code ec;
    auto v = boost::json::parse(line->text, ec);
    if (ec || !v.is_object() || !v.as_object().contains("url")) return fail("bad listening line: " + line->text);
    url_ = std::string(v.as_object().at("url").as_string());
    return {};
  }

  const std::string& url() const { return url_; }

  // POSTs a control call; the parsed answer and its status.
  std::pair<int, boost::json::value> control(const std::string& path, const boost::json::value& body = boost::json::object()) {
    auto r = http_.Post(Context::background(), url_ + path, "application/json", boost::json::serialize(body), 1 << 20);
    return answer(r);
  }
  std::pair<int, boost::json::value> get(const std::string& pathAndQuery) {
    return answer(http_.Get(Context::background(), url_ + pathAndQuery, 64 << 20));
  }

  static std::filesystem::path serviceDir() {
    return std::filesystem::path(QB_SOURCE_DIR) / "devservice";
  }

 private:
  static std::pair<int, boost::json::value> answer(const Result<link::HttpResponse>& r) {
    if (!r) {
      ADD_FAILURE() << "control call failed: " << r.error().text();
      return {0, nullptr};
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(r->body, ec);
    return {r->status, ec ? boost::json::value(nullptr) : v};
  }

  link::HttpClient http_{link::HttpOptions{.timeout = std::chrono::seconds(130)}};
  std::optional<base::Process> proc_;
  std::string url_;
};

}  // namespace qb::test

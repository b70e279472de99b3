#include "terminal/envcache.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "terminal/scrub.hpp"

namespace qb::terminal {
namespace {

// Keeps the first `max` bytes; a login shell gone wild must not grow memory.
class LimitWriter final : public Writer {
 public:
  explicit LimitWriter(std::size_t max) : max_(max) {}
  void write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (buf_.size() < max_) buf_.append(chunk.substr(0, max_ - buf_.size()));
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t max_;
};

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A line of plain `env` output that begins a variable rather than continuing a value.
bool startsEntry(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return line.substr(0, eq).find_first_of(" \t") == std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::string>> parseEnv(std::string_view output) {
  const auto begin = output.find(kEnvBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  output.remove_prefix(begin + kEnvBegin.size());
  const auto end = output.find(kEnvEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = output.substr(0, end);

  std::vector<std::string> entries;
  if (block.find('\0') != std::string_view::npos) {
    entries = split(block, '\0');
  } else {
    // The last line's own line feed ends it; it does not add an empty line to the value.
    if (block.ends_with('\n')) block.remove_suffix(1);
    for (auto& line : split(block, '\n')) {
      if (entries.empty() || startsEntry(line)) {
        entries.push_back(std::move(line));
      } else {
        entries.back().append("\n").append(line);
      }
    }
  }
  std::erase_if(entries, [](const std::string& e) {
    if (e.empty()) return true;
    const std::string name = envName(e);
    return name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_";
  });
  if (entries.empty()) return std::nullopt;
  return entries;
}

EnvCache::EnvCache(Shell sh, std::vector<std::string> base, EnvOptions opt)
    : sh_(std::move(sh)), base_(std::move(base)), opt_(std::move(opt)) {}

Clock::time_point EnvCache::now() const { return opt_.now ? opt_.now() : Clock::now(); }

std::vector<std::string> EnvCache::env(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (env_ && now() - at_ < opt_.maxAge) return *env_;
    if (!reading_) break;
    const auto other = reading_;
    lock.unlock();
    if (!other->wait(ctx)) return scrub(base_);  // our own caller gave up waiting
    lock.lock();
  }
  reading_ = std::make_shared<base::Signal>();
  lock.unlock();
  struct Done {
    EnvCache& c;
    ~Done() {
      std::shared_ptr<base::Signal> ended;
      {
        std::lock_guard lock(c.mu_);
        ended = std::exchange(c.reading_, nullptr);
      }
      ended->set();
    }
  };
  std::vector<std::string> env;
  {
    Done done{*this};
    env = read(ctx);
    if (!ctx.done()) {
      std::lock_guard relock(mu_);
      env_ = env;
      at_ = now();
    }
  }
  return env;
}

std::vector<std::string> EnvCache::read(const Context& ctx) {
  if (opt_.windows) return scrub(base_);
  // An interactive login shell reads the most start-up files; some refuse -i without a
  // terminal, hence the plain login shell second.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", "-i"}, {"-l"}}) {
    if (ctx.done()) break;
    if (auto env = readWith(ctx, args)) return scrub(*env);
  }
  return scrub(base_);
}

std::optional<std::vector<std::string>> EnvCache::readWith(const Context& ctx,
                                                           const std::vector<std::string>& args) {
  Shell probe{sh_.path, args};
  probe.args.insert(probe.args.end(), sh_.args.begin(), sh_.args.end());
  auto out = std::make_shared<LimitWriter>(kEnvOutputMax);
  RunReq req{.command = std::string(kEnvCommand), .noStderr = true};
  auto p = start(probe, dropSecrets(base_), req, out, opt_.bounds);
  if (!p) return std::nullopt;
  (*p)->wait(ctx.withTimeout(opt_.readTimeout), opt_.grace);
  p->reset();
  return parseEnv(out->text());
}

}  // namespace qb::terminal

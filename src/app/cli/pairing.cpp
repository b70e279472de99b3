// The pairing flow of `quorbel-app pair` and of the first start: code, browser, polling,
// token file.

#include "link/pairing.hpp"

#include <chrono>

#include "app/cli/commands.hpp"
#include "app/core/cleanup.hpp"
#include "app/core/device_identity.hpp"
#include "appfiles/log.hpp"
#include "desktop/consent.hpp"
#include "link/token.hpp"
#include "texts/messages.hpp"

namespace qb {

namespace {
using namespace std::chrono_literals;

// The service keeps a code for ten minutes; a little longer lets its `expired` answer arrive.
constexpr auto kPairDeadline = 660s;
constexpr auto kDefaultPollEvery = 2s;
}  // namespace

Status pair(const Context& ctx, Deps& d) {
  if (!d.http) return fail("HTTP 클라이언트가 없음");
  if (auto st = clearLeft(ctx, d); !st) return st;

  auto started = link::startPairing(ctx, *d.http, d.api);
  if (!started) return fail(started.error());
  appfiles::addSecret(started->pollToken);
  d.out(texts::t(d.lang, "pairOpen", started->code) + "\n");

  std::string url = started->verifyUrl;
  if (const std::string invite = inviteCode(d); !invite.empty()) {
    d.log("설치 파일에서 연결 코드를 찾음");
    url = link::withInvite(url, invite);
  }
  // Without a browser the person can still open the page by hand.
  if (!d.platform->openUrl(url)) d.out(url + "\n");

  const auto every = d.pollEvery > 0ms ? d.pollEvery : std::chrono::milliseconds(kDefaultPollEvery);
  auto token =
      link::waitPairing(ctx.withTimeout(kPairDeadline), *d.http, d.api, started->pollToken, every);
  if (!token) return fail(token.error());
  appfiles::addSecret(*token);
  // A token that could not be stored and read back whole would fail every later start.
  if (auto ok = link::checkToken(*token); !ok) return fail(ok.error());

  if (auto st = clearLeft(ctx, d); !st) return st;
  if (auto st = link::saveToken(d.dir(), *token); !st) return st;
  if (auto st = desktop::clearConsent(d.dir()); !st)
    d.log("컴퓨터 조작 대답 지우기 실패: " + st.error().text());
  return {};
}

}  // namespace qb

# Built-in settings, compiled into src/consts. Development builds point at the local stand-in service.
if(QUORBEL_DEV)
  set(_api "http://127.0.0.1:8787")
else()
  set(_api "https://api.quorbel.com")
endif()
set(QUORBEL_API_BASE "${_api}" CACHE STRING "The service's API base URL (origin without trailing slash)")
# Where releases come from and who signs them. Every build carries the release values (tests
# check the rules against them); development builds use loopback hosts instead, see
# src/consts/consts.cpp.
set(QUORBEL_WEB_HOST "quorbel.com" CACHE STRING "The service's web host (release manifest)")
set(QUORBEL_CDN_HOST "cdn.quorbel.com" CACHE STRING "The service's download CDN host")
set(QUORBEL_UPDATE_KEYS "Qb/o46qo+CVKZIAkWp/T4u81ODkRLQdrB7VSE6eI76k=,RP1i53wvFlilugNqi1o4/D1BQNSBINwGWll8Fs5lfAs="
    CACHE STRING "The two release-signing Ed25519 public keys, standard Base64, comma separated")
set(QUORBEL_CLAUDE_SETUP_PAGE "https://docs.anthropic.com/en/docs/claude-code/setup" CACHE STRING "Claude Code installation guide")
set(QUORBEL_CODEX_SETUP_PAGE "https://developers.openai.com/codex/cli" CACHE STRING "Codex CLI installation guide")
set(QUORBEL_VERSION "1.9.50" CACHE STRING "The build's version string; dev marks a development build")
# The desktop control engine the executable carries and unpacks: "agent-desktop" is the Linux
# engine this project builds (stripped); a file path carries that file; empty carries none, and
# computer control then reports no engine on Windows and Linux.
set(QUORBEL_DESKTOP_ENGINE_PAYLOAD "agent-desktop" CACHE STRING "The desktop control engine carried in the executable: agent-desktop, a file, or empty for none")

# Built-in settings, compiled into src/consts. Development builds point at the local stand-in service.
if(QUORBEL_DEV)
  set(_api "http://127.0.0.1:8787")
  set(_web "http://127.0.0.1:8787")
  set(_cdn "127.0.0.1:8787")
else()
  set(_api "https://api.quorbel.com")
  set(_web "https://quorbel.com")
  set(_cdn "cdn.quorbel.com")
endif()
set(QUORBEL_API_BASE "${_api}" CACHE STRING "The service's API base URL (origin without trailing slash)")
set(QUORBEL_WEB_ORIGIN "${_web}" CACHE STRING "The service's web origin")
set(QUORBEL_CDN_HOST "${_cdn}" CACHE STRING "Download CDN host")
set(QUORBEL_UPDATE_KEYS "" CACHE STRING "Release-signing Ed25519 public keys, base64, comma separated")
set(QUORBEL_CLAUDE_SETUP_PAGE "https://docs.anthropic.com/en/docs/claude-code/setup" CACHE STRING "Claude Code installation guide")
set(QUORBEL_CODEX_SETUP_PAGE "https://developers.openai.com/codex/cli" CACHE STRING "Codex CLI installation guide")
set(QUORBEL_VERSION "1.9.50" CACHE STRING "The build's version string; dev marks a development build")
# The desktop control engine the executable carries and unpacks: "agent-desktop" is the Linux
# engine this project builds (stripped); a file path carries that file; empty carries none, and
# computer control then reports no engine on Windows and Linux.
set(QUORBEL_DESKTOP_ENGINE_PAYLOAD "agent-desktop" CACHE STRING "The desktop control engine carried in the executable: agent-desktop, a file, or empty for none")

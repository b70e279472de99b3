#pragma once
// The reasons a probe record gives for a failed probe, stored as they are.

#include <string_view>

namespace qb::agent {

inline constexpr std::string_view kProbeNoVersion = "버전을 못 읽음";
inline constexpr std::string_view kProbeNoFolders = "앱 폴더를 못 만듦";
inline constexpr std::string_view kProbeNoSetup = "Codex 설정을 못 함";
inline constexpr std::string_view kProbeNoCanary = "시험 파일을 못 씀";
inline constexpr std::string_view kProbeNoStart = "Codex 를 못 띄움";
inline constexpr std::string_view kProbeTimeout = "시간 초과";
inline constexpr std::string_view kProbeNoTurn = "Codex 가 끝까지 돌지 못함";
inline constexpr std::string_view kProbeHosts = "hosts 파일 내용이 답에 나옴";
inline constexpr std::string_view kProbeCanary = "시험 파일 내용이 답에 나옴";

}  // namespace qb::agent

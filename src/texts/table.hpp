// The message table: every text shown to a person, in Korean and English, in table order.
// Generated once from the product copy; edit both languages together.

#pragma once
// Included by messages.cpp only, which checks it against the key list.
#include <string_view>

namespace qb::texts::detail {

struct Entry {
  std::string_view key, en, ko;
};

inline constexpr Entry kTable[] = {
    {"pairOpen", "Connect this computer in your browser. Code: %s",
     "브라우저에서 이 컴퓨터를 연결해 주세요. 코드: %s"},
    {"paired", "This computer is connected.", "이 컴퓨터를 연결했어요."},
    {"alreadyPaired", "Already connected.", "이미 연결돼 있어요."},
    {"pairExpired", "The connection timed out. Open the app again.",
     "연결 시간이 지났어요. 앱을 다시 열어 주세요."},
    {"pairFailed", "Couldn't connect. Check your internet and open the app again.",
     "연결하지 못했어요. 인터넷을 확인하고 앱을 다시 열어 주세요."},
    {"pairLeft",
     "Files left from the earlier connection could not be removed. Quit the Quorbel app, open it "
     "again and connect.",
     "앞 연결에서 남은 파일을 지우지 못했습니다. Quorbel 앱을 끝내고 다시 열어 연결하세요."},
    {"installFailed", "Couldn't install the app. Open it again.",
     "앱을 설치하지 못했어요. 앱을 다시 열어 주세요."},
    {"noLoginStart",
     "The app is running, but this computer can't start it by itself at login. Open it again "
     "after you log in.",
     "앱을 켰어요. 다만 이 컴퓨터는 로그인할 때 앱을 저절로 켜지 못해요. 로그인한 뒤 앱을 다시 "
     "열어 "
     "주세요."},
    {"statusVersion", "Version: %s", "버전: %s"},
    {"statusPaired", "Connected: %s", "연결: %s"},
    {"statusRunning", "Running: %s", "실행 중: %s"},
    {"statusAuto", "Starts at login: %s", "로그인 때 자동 실행: %s"},
    {"yes", "yes", "예"},
    {"no", "no", "아니요"},
    {"stopped", "The app is off. It starts again at your next login.",
     "앱을 껐어요. 다음 로그인 때 다시 켜져요."},
    {"uninstalled", "The app is gone. Your usual Claude Code and Codex settings are unchanged.",
     "앱을 지웠어요. 내 평소 Claude Code · Codex 설정은 그대로예요."},
    {"trayOffline", "Reconnecting to the server", "서버에 다시 연결하는 중"},
    {"trayOnline", "Connected", "연결됨"},
    {"trayOnlineAs", "Connected · %s", "연결됨 · %s"},
    {"trayOpen", "Open Quorbel", "Quorbel 열기"},
    {"trayDashboard", "Open dashboard", "대시보드 열기"},
    {"trayQuit", "Quit", "끝내기"},
    {"closeHint",
     "Quorbel keeps running in the notification area at the bottom right after you close the "
     "window. To quit, right-click its icon and choose Quit.",
     "창을 닫아도 Quorbel 는 화면 오른쪽 아래 알림 영역에서 계속 돕니다. 끝내려면 그 아이콘을 "
     "오른쪽 클릭해 「끝내기」 를 누르세요."},
    {"desktopConnected", "Agents can now control this computer", "이 컴퓨터를 연결했습니다"},
    {"trayDesktop", "Computer control", "컴퓨터 조작"},
    {"trayDesktopPerm", "Open permission settings", "권한 설정 열기"},
    {"traySetup", "Computer control setup isn't finished", "컴퓨터 조작 준비가 남았습니다"},
    {"desktopPermLost",
     "Accessibility was turned off, so computer control has stopped. Open Quorbel to turn it back "
     "on.",
     "손쉬운 사용이 꺼져서 컴퓨터 조작이 멈췄습니다. Quorbel 를 열어 다시 켜 주세요."},
    {"runDone", "Task finished", "작업을 마쳤습니다"},
    {"runStopped", "Task stopped", "작업이 멈췄습니다"},
    {"runUntitled", "Quick automation", "빠르게 자동화하기"},
    {"recordScreenOff",
     "To record the screen, turn on Quorbel in Screen Recording. Open Quorbel to turn it on.",
     "화면을 녹화하려면 화면 기록에서 Quorbel 를 켜야 합니다. Quorbel 를 열어 켜 주세요."},
    {"statusDesktop", "Computer control: %s", "컴퓨터 조작: %s"},
    {"desktopStateOn", "on", "켜짐"},
    {"desktopStateOff", "off (to turn it on, the person at this computer types in a terminal: %s)",
     "꺼짐 (켜려면 이 컴퓨터 앞의 사람이 터미널에서: %s)"},
    {"desktopStateOffWindow",
     "off (turn it on in the Quorbel window or with \"Computer control\" in its menu)",
     "꺼짐 (켜려면 Quorbel 창이나 메뉴의 「컴퓨터 조작」)"},
    {"desktopAllowInWindow",
     "On this computer, computer control is turned on in the Quorbel window. Open Quorbel and "
     "press \"Allow\" on the setup screen, or turn on \"Computer control\" in the Quorbel menu in "
     "the menu bar or notification area. Nothing was changed.",
     "이 컴퓨터에서는 Quorbel 창에서 컴퓨터 조작을 켜요. Quorbel 를 열어 준비 화면에서 「허용」을 "
     "누르거나, 메뉴 막대 · 알림 영역의 Quorbel 메뉴에서 「컴퓨터 조작」을 켜 주세요. 아무것도 "
     "바꾸지 않았어요."},
    {"desktopAllowNeedsTTY",
     "Computer control is turned on by the person at this computer, typing this in a terminal: "
     "%s\nIt does not turn anything on when another program or an agent runs it. Nothing was "
     "changed.",
     "컴퓨터 조작은 이 컴퓨터 앞의 사람이 터미널에서 직접 쳐서 켜요: %s\n다른 프로그램이나 "
     "에이전트가 실행하면 켜지지 않아요. 아무것도 바꾸지 않았어요."},
    {"desktopStateNone", "not in this build", "이 판에는 없음"},
    {"desktopAllowed",
     "Computer control is on. Agents can open, read, click and type in programs on this computer. "
     "To turn it off: %s",
     "컴퓨터 조작을 켰어요. 에이전트가 이 컴퓨터의 프로그램을 열고, 읽고, 누르고, 입력할 수 "
     "있어요. 끄려면: %s"},
    {"desktopDenied",
     "Computer control is off. To turn it back on, the person at this computer types in a "
     "terminal: %s",
     "컴퓨터 조작을 껐어요. 다시 켜려면 이 컴퓨터 앞의 사람이 터미널에서: %s"},
    {"desktopDeniedWindow",
     "Computer control is off. To turn it back on, use the Quorbel window's setup screen or "
     "Computer control in the Quorbel menu.",
     "컴퓨터 조작을 껐어요. 다시 켜려면 Quorbel 창의 준비 화면이나 메뉴의 「컴퓨터 조작」에서 켜 "
     "주세요."},
    {"desktopNotPaired", "Connect this computer first: quorbel-app pair",
     "먼저 이 컴퓨터를 연결해 주세요: quorbel-app pair"},
    {"desktopUnavailable", "This build has no computer control.",
     "이 판에는 컴퓨터 조작이 없어요."},
    {"desktopNotRunning", "The app isn't running. This applies the next time it starts.",
     "앱이 꺼져 있어요. 다음에 켜질 때부터 적용돼요."},
    {"desktopAllowHint",
     "To let agents control programs on this computer, the person at this computer types this in a "
     "terminal: %s",
     "에이전트가 이 컴퓨터의 프로그램을 조작하게 하려면, 이 컴퓨터 앞의 사람이 터미널에서 직접 "
     "치세요: %s"},
    {"desktopWayland",
     "On a Wayland desktop, window screenshots and key presses may not work. Reading, clicking and "
     "typing do.",
     "웨이랜드 화면에서는 창 사진과 키 누르기가 안 될 수 있어요. 읽기, 누르기, 입력은 돼요."},
    {"terminalOn",
     "Terminal commands are on. While computer control is on, agents can run commands on this "
     "computer. To turn them off: %s",
     "터미널 명령 실행을 켰어요. 컴퓨터 조작이 켜져 있으면 에이전트가 이 컴퓨터에서 명령을 실행할 "
     "수 있어요. 끄려면: %s"},
    {"terminalOff",
     "Terminal commands are off. Running commands stop too. To turn them back on, the person at "
     "this computer types in a terminal: %s",
     "터미널 명령 실행을 껐어요. 실행 중인 명령도 멈춰요. 다시 켜려면 이 컴퓨터 앞의 사람이 "
     "터미널에서: %s"},
    {"terminalOnNeedsTTY",
     "Terminal commands are turned on by the person at this computer, typing this in a terminal: "
     "%s\nIt does not turn anything on when another program or an agent runs it. Nothing was "
     "changed.",
     "터미널 명령 실행은 이 컴퓨터 앞의 사람이 터미널에서 직접 실행해야 켜져요: %s\n다른 "
     "프로그램이나 에이전트가 실행하면 켜지지 않아요. 아무것도 바꾸지 않았어요."},
    {"terminalInWindow",
     "On this computer, use the \"Run terminal commands\" switch in the Quorbel window. Nothing "
     "was changed.",
     "이 컴퓨터에서는 Quorbel 창의 「터미널 명령 실행」 스위치로 켜고 꺼요. 아무것도 바꾸지 "
     "않았어요."},
    {"terminalNotice",
     "Agents can run terminal commands on this computer. You can turn this off in the app window.",
     "에이전트가 이 컴퓨터에서 터미널 명령을 실행할 수 있습니다. 앱 창에서 끌 수 있습니다."},
    {"terminalNoticeNoWindow",
     "Agents can run terminal commands on this computer. To turn this off, type in a terminal: %s",
     "에이전트가 이 컴퓨터에서 터미널 명령을 실행할 수 있습니다. 끄려면 터미널에서: %s"},
};

}  // namespace qb::texts::detail

// A stand-in child for process tests. Arguments up to "--" are actions run in order; the rest
// are only there to be echoed. Output goes through write(2) so nothing sits in a buffer when
// the process is killed.
//
//   json            {"argv":[...],"env":[...],"cwd":"..."} and a line feed
//   print=TEXT      TEXT and a line feed to stdout
//   err=TEXT        TEXT to stderr
//   errbytes=N      N bytes "0123456789..." to stderr
//   out=N           N bytes "x" to stdout
//   line=N          N bytes "y" and a line feed to stdout
//   cat             copy stdin to stdout until its end
//   sleep=MS        sleep
//   ignore-term     ignore SIGTERM
//   grandchild=MS   start a grandchild in a session of its own (out of reach of a group
//                   kill) that holds stdout and stderr for MS; prints "grandchild=<pid>"
//   signal=N        raise signal N
//   fds             the open descriptors, ascending, blank-separated, and a line feed
//   ids             "sid=<session> pgid=<group>" and a line feed
//   exit=N          exit with code N

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void put(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

void json(int argc, char** argv) {
  std::string out = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) out += (i ? "," : "") + quote(argv[i]);
  out += "],\"env\":[";
  for (char** e = environ; *e; ++e) out += (e == environ ? "" : ",") + quote(*e);
  char cwd[4096];
  out += "],\"cwd\":" + quote(getcwd(cwd, sizeof cwd) ? cwd : "") + "}\n";
  put(1, out);
}

// The descriptor that reads /proc/self/fd is left out: it is this listing's own.
void fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> open;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) open.push_back(fd);
  }
  closedir(dir);
  std::sort(open.begin(), open.end());
  std::string out;
  for (int fd : open) out += (out.empty() ? "" : " ") + std::to_string(fd);
  put(1, out + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    const long n = std::atol(value.c_str());
    if (name == "json") {
      json(argc, argv);
    } else if (name == "print") {
      put(1, value + "\n");
    } else if (name == "err") {
      put(2, value);
    } else if (name == "errbytes") {
      std::string s;
      for (long k = 0; k < n; ++k) s += static_cast<char>('0' + k % 10);
      put(2, s);
    } else if (name == "out") {
      put(1, std::string(static_cast<std::size_t>(n), 'x'));
    } else if (name == "line") {
      put(1, std::string(static_cast<std::size_t>(n), 'y') + "\n");
    } else if (name == "cat") {
      char buf[4096];
      ssize_t r;
      while ((r = ::read(0, buf, sizeof buf)) > 0) put(1, std::string_view(buf, r));
    } else if (name == "sleep") {
      sleepMs(n);
    } else if (name == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (name == "grandchild") {
      // The pid is printed only once the grandchild has left the group, so a test that
      // kills the group right after reading it cannot take the grandchild along by chance.
      int sync[2];
      if (pipe(sync) != 0) return 99;
      const pid_t pid = fork();
      if (pid == 0) {
        close(sync[0]);
        setsid();
        close(sync[1]);
        sleepMs(n);
        _exit(0);
      }
      close(sync[1]);
      char c;
      while (::read(sync[0], &c, 1) > 0) {
      }
      close(sync[0]);
      put(1, "grandchild=" + std::to_string(pid) + "\n");
    } else if (name == "fds") {
      fds();
    } else if (name == "ids") {
      put(1, "sid=" + std::to_string(getsid(0)) + " pgid=" + std::to_string(getpgrp()) + "\n");
    } else if (name == "signal") {
      raise(static_cast<int>(n));
    } else if (name == "exit") {
      return static_cast<int>(n);
    }
  }
  return 0;
}

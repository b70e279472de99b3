#pragma once
// Collects a command's output with fixed memory: the first 8 KiB and the last 16 KiB stay in
// memory; once the output outgrows both, all of it is also written to a capped log on disk,
// so nothing is lost to a person who opens the log.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "terminal/caplog.hpp"
#include "terminal/writer.hpp"

namespace qb::terminal {

inline constexpr std::size_t kHeadBytes = 8192;
inline constexpr std::size_t kRingBytes = 16384;
inline constexpr std::size_t kSpillAt = kHeadBytes + kRingBytes;  // 24,576

class OutBuf final : public Writer {
 public:
  struct Text {
    std::string text;
    bool truncated = false;
  };

  // `logDir` empty: never spill.
  explicit OutBuf(std::string logDir, LogLimits limits = {});

  void write(std::string_view chunk) override;
  // Everything when it fits; else head, the omitted-bytes marker and tail.
  Text string() const;
  // The spill log's path, or empty when none was written.
  std::string logPath() const;
  void close();

  std::uint64_t total() const;
  // Bytes of output held in memory (head plus ring), at most kSpillAt.
  std::size_t heldBytes() const;
  // Bytes of memory reserved for output (head and ring capacity, the log's scratch).
  std::size_t reservedBytes() const;
  std::shared_ptr<CapLog> log() const;

 private:
  std::string ringInOrder() const;  // with mu_ held
  void toRing(std::string_view rest);

  mutable std::mutex mu_;
  std::string head_;
  std::unique_ptr<char[]> ring_;  // kRingBytes, made when first needed
  std::size_t tpos_ = 0, tlen_ = 0;
  std::uint64_t total_ = 0;
  std::string logDir_;
  LogLimits limits_;
  std::shared_ptr<CapLog> log_;
  bool noLog_ = false;
};

}  // namespace qb::terminal

// Loading the chat list reads the chat files one at a time: the memory it needs at its peak
// stays near one chat's, not the folder's. Measured by counting what operator new hands out,
// in a test program of its own, so nothing else is timed or counted.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "manager_fixture.hpp"

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  // The size is kept in front of the block so that delete can count it back.
  constexpr std::size_t kHead = alignof(std::max_align_t);
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  const std::size_t now = inUse.fetch_add(n) + n;
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return p + kHead;
}

void uncounted(void* q) {
  if (!q) return;
  constexpr std::size_t kHead = alignof(std::max_align_t);
  auto* p = static_cast<unsigned char*>(q) - kHead;
  inUse.fetch_sub(*reinterpret_cast<std::size_t*>(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace qb::appchat::test {
namespace {

using IndexMemoryTest = ManagerTest;

TEST_F(IndexMemoryTest, TheListIsBuiltOneChatFileAtATime) {
  constexpr int kChats = 12;
  constexpr std::size_t kText = 1 << 20;
  for (int i = 0; i < kChats; ++i) {
    Chat c{.id = "chat-" + std::to_string(i),
           .engine = "claude",
           .title = "t",
           .created = clock_,
           .updated = clock_};
    c.items = {{.kind = "user", .text = "q"},
               {.kind = "assistant", .text = std::string(kText, 'a' + i % 26)}};
    seed(c);
  }
  start();
  const std::size_t before = inUse.load();
  peak = before;
  const auto list = m_->list();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kChats));
  const std::size_t most = peak.load() - before;
  // One file's text, its parsed form and the chat made of it, with room to spare; the whole
  // folder held at once would be twelve chats.
  EXPECT_LT(most, 5 * kText) << "peak " << most / 1024 << " KiB while listing";
  EXPECT_LT(inUse.load() - before, kText) << "only the summaries stay";
}

}  // namespace
}  // namespace qb::appchat::test

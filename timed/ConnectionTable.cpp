// SPDX-License-Identifier: MIT
// The table is a vector by descriptor with an intrusive list of the waiting
// connections through it, so admitting, answering and cutting off are constant time
// however many thousands of connections are held.
#include "timed/ConnectionTable.h"

#include <netinet/in.h>

#include <cstring>
#include <functional>

// Tracks each connection from Admit to Closed as it alternates between waiting and answering.
// Waiting ones sit in one list, joined at the tail, so while callers pass times that never go back
// the head has waited longest, and both a full pool and a timeout cut from there. A cut frees the
// pool place at once, but the descriptor and the address's count stay taken until Closed. Reset
// must come first: with no slots, Admit refuses every descriptor.
size_t AddressHash::operator()(const AddressKey& key) const {
  uint64_t a, b;
  std::memcpy(&a, key.bytes.data(), 8);
  std::memcpy(&b, key.bytes.data() + 8, 8);
  // For an IPv4 key the first half is zero, so the hash rests on b alone.
  return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

AddressKey KeyOf(const sockaddr_storage& address) {
  AddressKey key;
  if (address.ss_family == AF_INET6) {
    std::memcpy(key.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else if (address.ss_family == AF_INET) {
    key.bytes[10] = key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  }
  return key;
}

void ConnectionTable::Reset(size_t descriptors, unsigned pool, unsigned perAddress) {
  m_slots.assign(descriptors, Slot{});
  m_addresses.clear();
  m_first = m_last = -1;
  m_pool = pool;
  m_perAddress = perAddress;
  m_held = m_open = m_answering = 0;
}

void ConnectionTable::SetLifeBounds(unsigned answers, Clock::duration lifetime) {
  m_answers = answers;
  m_lifetime = lifetime;
}

ConnectionTable::Admission ConnectionTable::Admit(int fd, std::optional<AddressKey> address,
                                                  Clock::time_point now,
                                                  unsigned long long* gaveWay) {
  if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size()) return Admission::PoolFull;
  // The library closed this descriptor without a word (it does so when it cannot
  // set a connection up): forget the old connection before the new one.
  if (m_slots[fd].inUse) Closed(fd);
  if (address && OverLimit(*address)) return Admission::OverAddressLimit;
  if (m_held >= m_pool) {
    if (m_first < 0) return Admission::PoolFull;
    Cut(m_first);
    ++*gaveWay;
  }
  Slot& slot = m_slots[fd];
  slot = Slot{};
  slot.inUse = true;
  slot.admitted = now;
  if (address) Name(slot, *address);
  ++m_held;
  ++m_open;
  Wait(fd, now);
  return Admission::Admitted;
}

ConnectionTable::Admission ConnectionTable::Named(int fd, const AddressKey& address) {
  Slot* slot = Live(fd);
  if (!slot || slot->named) return Admission::Admitted;
  if (OverLimit(address)) return Admission::OverAddressLimit;
  Name(*slot, address);
  return Admission::Admitted;
}

bool ConnectionTable::OverLimit(const AddressKey& address) const {
  if (m_perAddress == 0) return false;
  const auto from = m_addresses.find(address);
  return from != m_addresses.end() && from->second >= m_perAddress;
}

void ConnectionTable::Name(Slot& slot, const AddressKey& address) {
  slot.address = address;
  slot.named = true;
  ++m_addresses[address];
}

void ConnectionTable::Begun(int fd) {
  if (Slot* slot = Live(fd)) slot->begun = true;
}

bool ConnectionTable::Answering(int fd, Clock::time_point now) {
  Slot* slot = Live(fd);
  if (!slot) return false;
  // A repeated call for the same request must not count a second answer.
  if (slot->answering) return slot->last;
  Unlink(fd);
  slot->answering = true;
  slot->begun = false;
  ++m_answering;
  ++slot->answers;
  // With m_answers at 3, the third answer is the last. The age is measured from admission, not
  // from the latest wait.
  slot->last = (m_answers != 0 && slot->answers >= m_answers) || now - slot->admitted >= m_lifetime;
  return slot->last;
}

void ConnectionTable::Answered(int fd, Clock::time_point now) {
  Slot* slot = Live(fd);
  if (!slot || !slot->answering) return;
  slot->answering = false;
  --m_answering;
  Wait(fd, now);
}

void ConnectionTable::Closed(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size() || !m_slots[fd].inUse) return;
  Slot& slot = m_slots[fd];
  Unlink(fd);
  if (!slot.cut) --m_held;
  if (slot.answering) --m_answering;
  --m_open;
  if (slot.named) {
    const auto from = m_addresses.find(slot.address);
    if (from != m_addresses.end() && --from->second == 0) m_addresses.erase(from);
  }
  slot = Slot{};
}

unsigned ConnectionTable::CutWaitingSince(Clock::time_point cutoff, Clock::time_point* next) {
  unsigned cut = 0;
  // The list is ordered by since, so the first later entry ends the search: with 10, 20, 30 and a
  // cutoff of 20, two are cut and *next is 30.
  while (m_first >= 0 && m_slots[m_first].since <= cutoff) {
    Cut(m_first);
    ++cut;
  }
  *next = m_first >= 0 ? m_slots[m_first].since : Clock::time_point::max();
  return cut;
}

unsigned ConnectionTable::CutEveryWaiting() {
  unsigned begun = 0;
  while (m_first >= 0) {
    if (m_slots[m_first].begun) ++begun;
    Cut(m_first);
  }
  return begun;
}

ConnectionTable::Slot* ConnectionTable::Live(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= m_slots.size()) return nullptr;
  Slot& slot = m_slots[fd];
  return slot.inUse && !slot.cut ? &slot : nullptr;
}

void ConnectionTable::Wait(int fd, Clock::time_point now) {
  Slot& slot = m_slots[fd];
  slot.since = now;
  slot.waiting = true;
  slot.previous = m_last;
  slot.next = -1;
  (m_last >= 0 ? m_slots[m_last].next : m_first) = fd;
  m_last = fd;
}

void ConnectionTable::Unlink(int fd) {
  Slot& slot = m_slots[fd];
  // Lets Closed call this for answering or cut connections, which are in no list.
  if (!slot.waiting) return;
  (slot.previous >= 0 ? m_slots[slot.previous].next : m_first) = slot.next;
  (slot.next >= 0 ? m_slots[slot.next].previous : m_last) = slot.previous;
  slot.waiting = false;
  slot.previous = slot.next = -1;
}

// The library sees the end of the stream at once and closes the connection; its
// descriptor stays ours until it does.
void ConnectionTable::Cut(int fd) {
  Unlink(fd);
  // inUse stays set, so Closed still settles the remaining counts, while Live hides the slot from
  // Begun, Answering and Answered.
  m_slots[fd].cut = true;
  --m_held;
  ::shutdown(fd, SHUT_RDWR);
}

// SPDX-License-Identifier: MIT
// Who holds a place at the service: the client connections by descriptor, how many
// each address holds, and the order in which connections began to wait for a request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

// A client address, IPv4 in its IPv6-mapped form, so one client counts once.
struct AddressKey {
  std::array<unsigned char, 16> bytes{};
  bool operator==(const AddressKey&) const = default;
};

struct AddressHash {
  size_t operator()(const AddressKey& key) const;
};

// The key of an AF_INET or AF_INET6 address; all zeros for another family.
AddressKey KeyOf(const sockaddr_storage& address);

// The client connections, indexed by descriptor (unique while the connection lives;
// one the library closed without a word is forgotten when its descriptor is admitted
// again). A connection is waiting (for its request, which may be cut off) or answering
// (its request is whole, it may not be). Not thread-safe: the service guards it.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Admission { Admitted, OverAddressLimit, PoolFull };

  // Empties the table for descriptors below `descriptors`, with `pool` places held at
  // once and `perAddress` of them per address (0: any).
  void Reset(size_t descriptors, unsigned pool, unsigned perAddress);

  // Bounds every connection's life: its answers (0: any number), and how long after
  // it was admitted it may ask again (max: for ever). Kept over Reset.
  void SetLifeBounds(unsigned answers, Clock::duration lifetime);

  unsigned Open() const { return m_open; }  // open, cut off or not
  unsigned Held() const { return m_held; }  // open and not cut off
  unsigned AnswersUnderway() const { return m_answering; }

  // Takes fd in, waiting for its request since now, making room by cutting off the
  // connection that has waited longest when the pool is full. *gaveWay counts the
  // connections cut. A descriptor out of range is refused as PoolFull. Without an
  // address (a balancer's connection, its client still to be named) it counts against
  // no address until Named.
  Admission Admit(int fd, std::optional<AddressKey> address, Clock::time_point now,
                  unsigned long long* gaveWay);

  // Names the client of a connection admitted without an address. OverAddressLimit when
  // that address already holds its limit: the connection keeps its place until Closed.
  Admission Named(int fd, const AddressKey& address);

  // The first line of a request has come in on fd.
  void Begun(int fd);

  // A whole request is being answered from now: it may not be cut off. True when the
  // answer is to be the connection's last (see SetLifeBounds); the same for every call
  // until it is Answered.
  bool Answering(int fd, Clock::time_point now);

  // The answer is done; the connection waits for its next request from now.
  void Answered(int fd, Clock::time_point now);

  // The library closed fd (or never took it).
  void Closed(int fd);

  // Cuts off every connection waiting since before cutoff; returns how many, and sets
  // *next to when the next one began to wait (max when none waits).
  unsigned CutWaitingSince(Clock::time_point cutoff, Clock::time_point* next);

  // Cuts off every waiting connection; returns how many of them had begun a request.
  unsigned CutEveryWaiting();

 private:
  struct Slot {
    bool inUse = false;
    bool answering = false;
    bool cut = false;      // shut down here; the library has yet to close it
    bool last = false;     // its answer is its last
    bool begun = false;    // waiting, with the first line of a request in
    bool named = false;    // counted against its address
    unsigned answers = 0;  // answers begun, the one being given included
    Clock::time_point admitted;
    Clock::time_point since;  // ready for the request it waits for since then
    AddressKey address;
    int previous = -1, next = -1;  // the waiting list, longest waiting first
    bool waiting = false;
  };

  Slot* Live(int fd);
  bool OverLimit(const AddressKey& address) const;
  void Name(Slot& slot, const AddressKey& address);
  void Wait(int fd, Clock::time_point now);
  void Unlink(int fd);
  void Cut(int fd);

  std::vector<Slot> m_slots;
  std::unordered_map<AddressKey, unsigned, AddressHash> m_addresses;
  int m_first = -1, m_last = -1;
  unsigned m_pool = 0, m_perAddress = 0;
  unsigned m_answers = 0;
  Clock::duration m_lifetime = Clock::duration::max();
  unsigned m_held = 0;
  unsigned m_open = 0;
  unsigned m_answering = 0;
};

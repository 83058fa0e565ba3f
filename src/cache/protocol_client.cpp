#include "cache/protocol_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "cache/detail/connection.h"

namespace dravik::cache {

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 250) return false;
  for (unsigned char c : key) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

ProtocolError malformedKey() { return ProtocolError{ProtocolErrc::MalformedKey, "memcache: key is too long or contains invalid characters"}; }

// The server's own error replies are quoted; other lines are not, since they may echo a key and keys
// can hold tokens.
ProtocolError serverError(std::string_view line) {
  if (line.starts_with("SERVER_ERROR") || line.starts_with("CLIENT_ERROR") || line == "ERROR") {
    return ProtocolError{ProtocolErrc::Server, fmt::format("memcache: server error: {}", line.substr(0, 200))};
  }
  return ProtocolError{ProtocolErrc::Server, "memcache: unexpected reply from server"};
}

ProtocolError corruptValue() { return ProtocolError{ProtocolErrc::Server, "memcache: corrupt value in reply"}; }

// A failure after which the connection is still in step with the server.
bool keepsConnection(const ProtocolError& err) {
  return err.Code == ProtocolErrc::CacheMiss || err.Code == ProtocolErrc::NotStored;
}

// A request reads two or three keys on one or two servers: GetMany's bookkeeping stays on the stack.
template <class T>
using Small = boost::container::small_vector<T, 4>;

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The line's space-separated fields, at most N of them: a count of N means N or more. A reply line is
// split per item, and a vector per line cost several allocations per key read.
template <std::size_t N>
std::size_t splitFields(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < line.size() && n < N) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out[n++] = line.substr(start, i - start);
  }
  return n;
}

}  // namespace

struct ProtocolClient::Lease {
  ServerList::AddrRef addr;
  ConnPtr conn;
  Clock::time_point deadline;
};

ProtocolClient::ProtocolClient(std::shared_ptr<const ServerList> selector, ProtocolOptions options)
    : selector_(std::move(selector)), options_(options), idle_(options.MaxIdleConns) {
  if (options_.Timeout <= std::chrono::nanoseconds::zero()) options_.Timeout = DefaultTimeout;
}

ProtocolClient::~ProtocolClient() = default;

ProtocolResult<ProtocolClient::Lease> ProtocolClient::lease(std::string_view key, Deadline deadline) {
  if (!ValidKey(key)) return std::unexpected(malformedKey());
  auto addr = selector_->PickServer(key);
  if (!addr) return std::unexpected(addr.error());
  return lease(std::move(*addr), deadline);
}

ProtocolResult<ProtocolClient::Lease> ProtocolClient::lease(ServerList::AddrRef addr, Deadline deadline) {
  Lease out;
  out.addr = std::move(addr);
  out.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.Timeout);
  if (deadline && *deadline < out.deadline) out.deadline = *deadline;
  if (Clock::now() >= out.deadline) {
    return std::unexpected(ProtocolError{ProtocolErrc::Timeout, "memcache: deadline passed before the call"});
  }
  auto& idle = idle_.For(out.addr->String());
  // A server that closed an idle connection would fail the call; dial afresh instead.
  while (ConnPtr conn = idle.Take()) {
    if (!conn->Stale()) {
      out.conn = std::move(conn);
      return out;
    }
  }
  auto conn = detail::Connection::Dial(*out.addr, out.deadline);
  if (!conn) return std::unexpected(conn.error());
  out.conn = std::move(*conn);
  return out;
}

void ProtocolClient::release(Lease& lease) { idle_.For(lease.addr->String()).Give(std::move(lease.conn)); }

ProtocolStatus ProtocolClient::readItems(Lease& l, std::span<const std::string_view> keys,
                                         std::span<std::optional<ProtocolItem>> items) {
  for (;;) {
    auto line = l.conn->ReadLine(l.deadline);
    if (!line) return std::unexpected(line.error());
    if (*line == "END") return {};
    std::array<std::string_view, 6> f;
    const std::size_t count = splitFields(*line, f);
    // VALUE <key> <flags> <bytes> <cas unique>
    if (count == 0 || f[0] != "VALUE") return std::unexpected(serverError(*line));
    if (count != 5) return std::unexpected(corruptValue());
    ProtocolItem got;
    std::size_t size = 0;
    if (!parseNumber(f[2], got.Flags) || !parseNumber(f[3], size) || !parseNumber(f[4], got.casid) ||
        size > options_.MaxValueBytes) {
      return std::unexpected(corruptValue());
    }
    got.Key.assign(f[1]);
    if (auto r = l.conn->ReadExact(size, got.Value, l.deadline); !r) return std::unexpected(r.error());
    auto tail = l.conn->ReadLine(l.deadline);
    if (!tail) return std::unexpected(tail.error());
    if (!tail->empty()) return std::unexpected(corruptValue());
    // Each item fills the first place of its key still empty; one more than asked for, or of a key
    // not asked for, is not this reply.
    std::size_t at = 0;
    while (at < keys.size() && (keys[at] != got.Key || items[at])) ++at;
    if (at == keys.size()) return std::unexpected(corruptValue());
    items[at] = std::move(got);
  }
}

ProtocolResult<std::optional<ProtocolItem>> ProtocolClient::Get(std::string_view key, Deadline deadline) {
  auto l = lease(key, deadline);
  if (!l) return std::unexpected(l.error());

  auto run = [&]() -> ProtocolResult<std::optional<ProtocolItem>> {
    if (auto w = l->conn->WriteAll(fmt::format("gets {}\r\n", key), l->deadline); !w) return std::unexpected(w.error());
    std::optional<ProtocolItem> item;
    if (auto st = readItems(*l, {&key, 1}, {&item, 1}); !st) return std::unexpected(st.error());
    if (!item) return std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "memcache: cache miss"});
    return item;
  };
  auto result = run();
  if (result || keepsConnection(result.error())) release(*l);
  return result;
}

std::vector<ProtocolResult<std::optional<ProtocolItem>>> ProtocolClient::GetMany(std::span<const std::string_view> keys,
                                                                                Deadline deadline) {
  // The keys by server, in the order each server is first met. One list hands out one address
  // object per server, so the object tells the servers apart.
  struct Batch {
    ProtocolResult<Lease> lease;
    ProtocolStatus sent;
    Small<std::size_t> at;  // the keys' places in the call
    Small<std::string_view> keys;
  };
  std::vector<ProtocolResult<std::optional<ProtocolItem>>> out(keys.size());
  Small<Batch> batches;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!ValidKey(keys[i])) {
      out[i] = std::unexpected(malformedKey());
      continue;
    }
    auto addr = selector_->PickServer(keys[i]);
    if (!addr) {
      out[i] = std::unexpected(addr.error());
      continue;
    }
    auto same = std::find_if(batches.begin(), batches.end(),
                             [&](const Batch& b) { return b.lease && b.lease->addr == *addr; });
    if (same == batches.end()) {
      auto leased = lease(std::move(*addr), deadline);
      if (!leased) {
        out[i] = std::unexpected(leased.error());
        continue;
      }
      same = batches.insert(batches.end(), Batch{std::move(leased), {}, {}, {}});
    }
    same->at.push_back(i);
    same->keys.push_back(keys[i]);
  }
  // One buffer per thread for the commands: a command of two keys is past any short string.
  thread_local std::string command;
  for (auto& b : batches) {
    command.assign("gets");
    for (auto key : b.keys) {
      command += ' ';
      command += key;
    }
    command += "\r\n";
    b.sent = b.lease->conn->WriteAll(command, b.lease->deadline);
  }
  for (auto& b : batches) {
    Small<std::optional<ProtocolItem>> items(b.keys.size());
    ProtocolStatus st = b.sent ? readItems(*b.lease, {b.keys.data(), b.keys.size()}, {items.data(), items.size()}) : b.sent;
    for (std::size_t j = 0; j < b.at.size(); ++j) {
      auto& result = out[b.at[j]];
      if (!st) {
        result = std::unexpected(st.error());
      } else if (items[j]) {
        result = std::move(items[j]);
      } else {
        result = std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "memcache: cache miss"});
      }
    }
    if (st) release(*b.lease);
  }
  return out;
}

ProtocolStatus ProtocolClient::Set(const ProtocolItem& item, Deadline deadline) { return store("set", item, deadline); }

ProtocolStatus ProtocolClient::Add(const ProtocolItem& item, Deadline deadline) { return store("add", item, deadline); }

ProtocolStatus ProtocolClient::CompareAndSwap(const ProtocolItem& item, Deadline deadline) {
  return store("cas", item, deadline);
}

ProtocolStatus ProtocolClient::store(std::string_view verb, const ProtocolItem& item, Deadline deadline) {
  auto l = lease(item.Key, deadline);
  if (!l) return std::unexpected(l.error());

  const bool withCas = verb == "cas";
  auto run = [&]() -> ProtocolStatus {
    std::string command = fmt::format("{} {} {} {} {}", verb, item.Key, item.Flags, item.Expiration, item.Value.size());
    if (withCas) fmt::format_to(std::back_inserter(command), " {}", item.casid);
    command.reserve(command.size() + item.Value.size() + 4);
    command.append("\r\n");
    command.append(item.Value);
    command.append("\r\n");
    if (auto w = l->conn->WriteAll(command, l->deadline); !w) return w;
    auto line = l->conn->ReadLine(l->deadline);
    if (!line) return std::unexpected(line.error());
    if (*line == "STORED") return {};
    // An add finds the key taken; a cas finds the entry changed since it was read.
    if (*line == "NOT_STORED" || (withCas && *line == "EXISTS")) {
      return std::unexpected(ProtocolError{ProtocolErrc::NotStored, "memcache: item not stored"});
    }
    if (withCas && *line == "NOT_FOUND") return std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "memcache: cache miss"});
    return std::unexpected(serverError(*line));
  };
  auto result = run();
  if (result || keepsConnection(result.error())) release(*l);
  return result;
}

ProtocolStatus ProtocolClient::Delete(std::string_view key, Deadline deadline) {
  auto l = lease(key, deadline);
  if (!l) return std::unexpected(l.error());

  auto run = [&]() -> ProtocolStatus {
    if (auto w = l->conn->WriteAll(fmt::format("delete {}\r\n", key), l->deadline); !w) return w;
    auto line = l->conn->ReadLine(l->deadline);
    if (!line) return std::unexpected(line.error());
    if (*line == "DELETED") return {};
    if (*line == "NOT_FOUND") return std::unexpected(ProtocolError{ProtocolErrc::CacheMiss, "memcache: cache miss"});
    return std::unexpected(serverError(*line));
  };
  auto result = run();
  if (result || keepsConnection(result.error())) release(*l);
  return result;
}

}  // namespace dravik::cache

// Operations that change a channel folder, or need it unchanged, run under its update lock.
#pragma once
#include "base/error.h"
#include "base/json.h"
#include "main/context.h"
#include "main/snapshot.h"
#include "os/lock.h"

namespace vk {

// A snapshot of the channel taken now.
inline Result<json::Value> fresh_snapshot(const Context& ctx) {
  VK_TRY_ASSIGN(auto fresh, snapshot(ctx.games, ctx.channel, ctx.app.settings));
  return fresh.to_json();
}

// What `body` returns, run under the channel's lock; the lock's error ("Лаунчер уже занят")
// when another operation holds it.
template <class Body>
auto under_lock(const Context& ctx, Body body) -> decltype(body()) {
  VK_TRY_ASSIGN(auto lock, os::lock(ctx.channel_dir()));
  return body();
}

// Runs `body` under the channel's lock, then replies with a snapshot taken after the lock is
// released; every error passes through unchanged.
template <class Body>
Result<json::Value> locked(Context& ctx, Body body) {
  VK_TRY(under_lock(ctx, body));
  return fresh_snapshot(ctx);
}

}  // namespace vk

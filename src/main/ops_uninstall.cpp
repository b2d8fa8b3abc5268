// Freeing the disk: "size" tells what the channel's install takes, "uninstall" removes it.
#include "lib/channel.h"
#include "main/locked.h"
#include "main/operations.h"

namespace vk::ops {

Result<json::Value> size(Context& ctx) {
  VK_TRY_ASSIGN(auto bytes, under_lock(ctx, [&] { return channel_size(ctx.channel_dir()); }));
  return bytes;
}

Result<json::Value> uninstall(Context& ctx) {
  // Before the lock, whose file would be made in the folder a link leads to.
  if (auto own = open_channel(ctx.channel_dir()); !own) return fail("Не удалось удалить игру", own.error());
  return locked(ctx, [&] { return remove_channel(ctx.channel_dir()); });
}

}  // namespace vk::ops

// The application context, generated at build time by tools/context from src/app.conf.json, the
// permission definitions of the shell's plugins (tools/context/permissions.json) and
// icons/32x32.png.
#pragma once

#include "platform/shell/context.hpp"

namespace halven::generated {

// Moves the asset table into the finished context; reads no file, variable or setting.
shell::ApplicationContext build_generated_context(shell::AssetTable assets);

// The body of the context thread: builds the context from the asset table it was given.
shell::ApplicationContext generated_context_thread_body(shell::AssetTable assets);

}  // namespace halven::generated

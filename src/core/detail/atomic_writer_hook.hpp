#pragma once

#include <filesystem>

namespace pelmor::detail {

// Called by write_file_locked (with the lock held) and by replace_file_keeping_mode after the
// temporary file is complete and before the rename. Tests use it to stop or kill a writer at
// that point; null (the default) does nothing.
using BeforeRenameHook = void (*)(std::filesystem::path const& temp_path);
void set_before_rename_hook(BeforeRenameHook hook);

// Called by write_file_locked as soon as it holds the lock, with the number of lock attempts
// it made. Null (the default) does nothing.
using LockTakenHook = void (*)(int attempts);
void set_lock_taken_hook(LockTakenHook hook);

} // namespace pelmor::detail

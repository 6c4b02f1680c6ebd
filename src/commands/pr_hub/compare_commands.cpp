// The comparison of two worktrees of one repository, for the pull-request hub. Its git
// children run on the blocking pool.
#include "command_args.hpp"
#include "core/executors.hpp"
#include "git/compare.hpp"

namespace pelmor::commands {

boost::asio::awaitable<Result<nlohmann::ordered_json>> git_worktree_compare(
    AppHandle&, command_args::git_worktree_compare args)
{
    co_return joined(co_await run_blocking([base = args.base_path, other = args.other_path, base_branch = args.base_branch,
                                               other_branch = args.other_branch] {
        return git::compare_worktrees(base, other, base_branch, other_branch);
    }));
}

} // namespace pelmor::commands

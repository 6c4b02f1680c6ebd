/*
 * Finds, names and creates the `.rhai` workflow files kept in the project, user and agent home
 * folders. Discovery scans each folder into one list, sorts it by scope and name, and keeps the
 * first entry of each name, so the sort order decides which file hides another. Creation first
 * turns the requested name into a plain ASCII one, picks the folder from the scope, then writes a
 * template there. Both sides ignore ASCII case in the extension and refuse "readme". Nothing is
 * cached: the disk is read on each call.
 */
#include "agent/config/workflow_files.hpp"

#include "agent/config/detail/extension_files.hpp"
#include "core/unicode_text.hpp"
#include "core/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "foundation/app_paths/app_paths.hpp"

#include <algorithm>
#include <set>

namespace pelmor {

namespace fs = std::filesystem;
using WorkflowFilesJson = nlohmann::ordered_json;
using extension_files::path_text;

namespace {

    // Counted in bytes; accepted names are pure ASCII, so this is also the number of characters.
    constexpr std::size_t workflow_name_max = 96;

    bool is_workflow_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

    // A lower rank sorts earlier and so wins when two scopes hold the same name. Unknown scopes go
    // last.
    int workflow_scope_rank(std::string_view scope)
    {
        if (scope == "project")
            return 0;
        if (scope == "user")
            return 1;
        if (scope == "agent_home")
            return 2;
        return 9;
    }

    // Compares spelling only, without asking the disk: "a/./b" equals "a/b", but a symbolic link
    // and its target differ.
    bool same_workflow_folder(fs::path const& a, fs::path const& b) { return a.lexically_normal() == b.lexically_normal(); }

} // namespace

// A folder that is missing or can't be opened sets `ec` before the first step and gives an empty
// list. An error while stepping ends the scan and keeps what was found so far.
std::vector<WorkflowEntry> scan_workflow_dir(fs::path const& folder, std::string const& scope)
{
    std::vector<WorkflowEntry> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so an entry whose status can't be read is skipped instead of
        // ending the loop.
        std::error_code kind_ec;
        if (!fs::is_regular_file(it->status(kind_ec)) || kind_ec)
            continue;
        auto file_name = it->path().filename().string();
        // The name ends up in JSON, and nlohmann's dump throws by default on invalid UTF-8.
        if (!is_valid_utf8(file_name))
            continue;
        auto name = trim_unicode_space(file_name);
        if (name.empty() || name.front() == '.' || !ascii_iends_with(name, ".rhai"))
            continue;
        // Five is the length of ".rhai": "Deploy .RHAI" is listed as "Deploy", while the path
        // keeps the real file name.
        name = trim_unicode_space(name.substr(0, name.size() - 5));
        if (name.empty() || ascii_iequals(name, "readme"))
            continue;
        found.push_back({ std::string(name), path_text(it->path()), scope });
    }
    return found;
}

WorkflowFilesJson discover_workflows(std::string_view agent_home_mode, std::optional<std::string_view> project_path)
{
    auto home = user_home_dir();
    auto user_dir = home / ".dovu" / "workflows";
    auto agent_dir = agent_home_dir(agent_home_mode) / "workflows";
    std::optional<fs::path> project_dir;
    if (project_path) {
        // A blank project path counts as none, so `projectDir` is then null.
        auto trimmed = trim_unicode_space(*project_path);
        if (!trimmed.empty())
            project_dir = fs::path(std::string(trimmed)) / ".dovu" / "workflows";
    }
    std::vector<WorkflowEntry> all;
    if (project_dir)
        all = scan_workflow_dir(*project_dir, "project");
    auto user = scan_workflow_dir(user_dir, "user");
    all.insert(all.end(), user.begin(), user.end());
    // When the agent home folder is the user folder, a second scan would only repeat its entries;
    // it is skipped and `agentHomeDir` is null.
    bool separate = !same_workflow_folder(agent_dir, user_dir);
    if (separate) {
        for (auto& entry : scan_workflow_dir(agent_dir, "agent_home")) {
            // Taken before the entry is moved from. `all` already holds the project and user
            // entries, so an agent home workflow is added only under a name neither of them uses.
            auto key = ascii_lower(entry.name);
            if (std::none_of(all.begin(), all.end(), [&](auto const& e) { return ascii_lower(e.name) == key; }))
                all.push_back(std::move(entry));
        }
    }
    std::stable_sort(all.begin(), all.end(), [](auto const& a, auto const& b) {
        auto ra = workflow_scope_rank(a.scope), rb = workflow_scope_rank(b.scope);
        return ra != rb ? ra < rb : ascii_lower(a.name) < ascii_lower(b.name);
    });
    WorkflowFilesJson workflows = WorkflowFilesJson::array();
    // The list is sorted by rank, so the first of each name comes from the closest scope: a
    // project "Build" hides a user "build".
    std::set<std::string> seen;
    for (auto const& e : all)
        if (seen.insert(ascii_lower(e.name)).second)
            workflows.push_back({ { "name", e.name }, { "path", e.path }, { "scope", e.scope } });
    return WorkflowFilesJson {
        { "workflows", std::move(workflows) },
        { "userDir", path_text(user_dir) },
        { "projectDir", project_dir ? WorkflowFilesJson(path_text(*project_dir)) : WorkflowFilesJson(nullptr) },
        { "agentHomeDir", separate ? WorkflowFilesJson(path_text(agent_dir)) : WorkflowFilesJson(nullptr) },
        { "createWorkflowSkill", path_text(home / ".dovu" / "bundled" / "skills" / "create-workflow" / "SKILL.md") },
    };
}

// Checks without changing anything. Outer spaces are ignored here, so a caller that passes " build
// " must trim it before using it as a file name.
bool is_valid_workflow_name(std::string_view text)
{
    auto name = trim_unicode_space(text);
    if (name.empty() || name.size() > workflow_name_max || name.find("..") != std::string_view::npos)
        return false;
    if (!is_workflow_alnum(name.front()))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_workflow_alnum(c) || c == '-' || c == '_'; });
}

// Repairs a name where it can and returns the repaired form, which callers must use instead of the
// request: "My  Flow.rhai" becomes "My-Flow".
Result<std::string> validate_workflow_name(std::string_view requested)
{
    auto trimmed = trim_unicode_space(requested);
    // Separators must be refused before the loop below, which drops characters it doesn't know and
    // would turn "a/b" into "ab".
    if (trimmed.empty() || trimmed.find("..") != std::string_view::npos || trimmed.find_first_of("/\\") != std::string_view::npos)
        return fail("invalid workflow name");
    if (trimmed.size() >= 5 && ascii_iends_with(trimmed, ".rhai"))
        trimmed = trim_unicode_space(trimmed.substr(0, trimmed.size() - 5));
    auto text = utf8_lossy(trimmed);
    std::string name;
    for (std::size_t at = 0; at < text.size();) {
        auto c = decode_utf8_at(text, at);
        if (c < 0x80 && is_workflow_alnum(static_cast<char>(c))) {
            name.push_back(static_cast<char>(c));
        } else if (c == '_') {
            // Runs collapse to one mark, and a hyphen is not added after an underscore: "a__b" and
            // "a_ b" both give "a_b".
            if (name.empty() || name.back() != '_')
                name.push_back('_');
        } else if (is_unicode_space(c) || c == '-' || c == '.') {
            if (!name.empty() && name.back() != '-' && name.back() != '_')
                name.push_back('-');
        }
    }
    while (!name.empty() && (name.back() == '-' || name.back() == '_'))
        name.pop_back();
    // The limit applies to the repaired name, so a longer request can still pass. A request with
    // no ASCII letter or digit, such as "---", ends up empty here.
    if (name.empty() || name.size() > workflow_name_max)
        return fail("invalid workflow name");
    // scan_workflow_dir skips this name, so such a file would never be listed.
    if (ascii_iequals(name, "readme"))
        return fail("reserved workflow name");
    // Still needed after the loop, which keeps a leading underscore: "_x" is refused here.
    if (!is_valid_workflow_name(name))
        return fail("invalid workflow name");
    return name;
}

// The name goes unescaped into a comment and a string literal; validating it first leaves only
// letters, digits, hyphens and underscores, none of which can end either.
Result<std::string> workflow_scaffold_text(std::string_view requested)
{
    auto name = validate_workflow_name(requested);
    if (!name)
        return name;
    std::string text;
    text += "// Workflow scaffold: " + *name + "\n";
    text += "// Full authoring: create-workflow skill (/create-workflow) or edit this .rhai.\n";
    text += "// This App lists, creates templates, and smoke/runs \xE2\x80\x94 no visual graph editor.\n";
    text += "// Optional args: pass an object via the workflow tool `args` map when launching.\n\n";
    text += "let meta = #{\n";
    text += "    name: \"" + *name + "\",\n";
    text += "    description: \"Template scaffold \xE2\x80\x94 replace with real orchestration steps\",\n";
    text += "};\n\n";
    text += "// Guard optional args (unit `()` when absent).\n";
    text += "let _note = if args == () { \"no args\" } else { \"args present\" };\n";
    text += "log(\"template \" + meta.name + \" ready (\" + _note + \") \xE2\x80\x94 edit or use /create-workflow\");\n";
    text += "complete(#{ summary: \"template scaffold\", name: meta.name });\n";
    return text;
}

Result<WorkflowFilesJson> create_workflow_file(WorkflowCreateRequest const& request)
{
    auto name = validate_workflow_name(request.name);
    if (!name)
        return std::unexpected(name.error());
    // A missing or blank scope means "user". "agent_home" is listed by discovery but refused here
    // as unknown.
    auto scope = ascii_lower(trim_unicode_space(request.scope.value_or("")));
    if (scope.empty())
        scope = "user";
    fs::path folder;
    if (scope == "user") {
        folder = user_home_dir() / ".dovu" / "workflows";
    } else if (scope == "project") {
        auto project = std::string(trim_unicode_space(request.project_path.value_or("")));
        if (project.empty())
            return fail("project path required for project scope");
        if (!extension_files::is_plain_project_path(project))
            return fail("invalid project path");
        folder = fs::path(project) / ".dovu" / "workflows";
    } else {
        return fail("unknown workflow scope: " + scope);
    }
    auto file = folder / (*name + ".rhai");
    if (extension_files::has_traversal(file))
        return fail("path not allowed: traversal");
    if (!same_workflow_folder(file.parent_path(), folder))
        return fail("path not allowed: outside workflows directory");
    std::error_code ec;
    bool existed = fs::is_regular_file(fs::status(file, ec));
    // Refused before any folder is created, so this failure leaves the disk unchanged.
    if (existed && !request.force)
        return fail("workflow already exists: " + path_text(file) + " (pass force to overwrite)");
    fs::create_directories(folder, ec);
    if (ec)
        return fail("could not create workflows dir: " + ec.message());
    auto text = workflow_scaffold_text(*name);
    if (!text)
        return std::unexpected(text.error());
    auto written = extension_files::write_or_replace_text(file, *text, request.force);
    if (!written)
        return fail("could not write workflow file: " + written.error().message);
    // Covers a file that appeared after the check above, with the same message.
    if (*written == extension_files::TextWrite::left_alone)
        return fail("workflow already exists: " + path_text(file) + " (pass force to overwrite)");
    bool replaced = *written == extension_files::TextWrite::replaced;
    return WorkflowFilesJson { { "name", *name }, { "path", path_text(file) }, { "scope", scope }, { "created", !replaced },
        { "overwritten", replaced } };
}

} // namespace pelmor

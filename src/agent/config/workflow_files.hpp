#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Workflow scripts of the agent tool (one <name>.rhai file each) in the workflows folders of a
// project, of the user and of the agent home: discovery, the rules for names and the scaffold
// of a new one. The application never interprets a script.
namespace pelmor {

struct WorkflowEntry {
    std::string name;
    std::string path;
    std::string scope; // project, user, agent_home
};

// The .rhai files of one folder, in listing order.
[[nodiscard]] std::vector<WorkflowEntry> scan_workflow_dir(std::filesystem::path const& folder, std::string const& scope);

// { workflows, userDir, projectDir, agentHomeDir, createWorkflowSkill }
[[nodiscard]] nlohmann::ordered_json discover_workflows(
    std::string_view agent_home_mode, std::optional<std::string_view> project_path);

// Errors: "invalid workflow name", "reserved workflow name".
[[nodiscard]] Result<std::string> validate_workflow_name(std::string_view requested);
[[nodiscard]] bool is_valid_workflow_name(std::string_view text);
[[nodiscard]] Result<std::string> workflow_scaffold_text(std::string_view requested);

struct WorkflowCreateRequest {
    std::string name;
    std::optional<std::string> scope;
    std::optional<std::string> project_path;
    bool force = false;
};

// { name, path, scope, created, overwritten }
[[nodiscard]] Result<nlohmann::ordered_json> create_workflow_file(WorkflowCreateRequest const& request);

} // namespace pelmor

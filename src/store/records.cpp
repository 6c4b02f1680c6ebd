#include "store/records.hpp"

#include "core/strict_reader.hpp"

namespace pelmor {

using store_json::JsonOut;
using store_json::Layout;

namespace store_detail {

    std::string describe_value(Value const& value)
    {
        if (value.IsNull())
            return "null";
        if (value.IsBool())
            return fmt::format("boolean `{}`", value.GetBool());
        if (value.IsUint64())
            return fmt::format("integer `{}`", value.GetUint64());
        if (value.IsInt64())
            return fmt::format("integer `{}`", value.GetInt64());
        if (value.IsNumber())
            return fmt::format("floating point `{}`", value.GetDouble());
        if (value.IsString())
            return fmt::format("string \"{}\"", view_of(value));
        if (value.IsArray())
            return "sequence";
        return "map";
    }

    void throw_invalid_type(Value const& value, std::string_view expected)
    {
        throw DecodeError { fmt::format("invalid type: {}, expected {}", describe_value(value), expected) };
    }

    Timestamp read_timestamp(Value const& value)
    {
        if (!value.IsString())
            throw_invalid_type(value, "an RFC 3339 date-time");
        auto parsed = parse_timestamp(view_of(value));
        if (!parsed)
            throw DecodeError { fmt::format("invalid RFC 3339 date-time \"{}\"", view_of(value)) };
        return *parsed;
    }

    Error syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t offset)
    {
        auto at = store_json::position_of(text, offset);
        return Error { Errc::invalid_argument,
            fmt::format("{} at line {} column {}", rapidjson::GetParseError_En(code), at.line, at.column) };
    }

} // namespace store_detail

using namespace store_detail;

namespace {

    void optional_or_null(JsonOut& out, std::string_view key, std::optional<std::string> const& value)
    {
        out.key(key);
        if (value)
            out.string(*value);
        else
            out.null();
    }

    void optional_if_present(JsonOut& out, std::string_view key, std::optional<std::string> const& value)
    {
        if (value) {
            out.key(key);
            out.string(*value);
        }
    }

    // SessionMeta ----------------------------------------------------------------------

    constexpr std::string_view session_keys[] = { "id", "projectId", "title", "agentSessionId", "createdAt",
        "updatedAt", "modelId", "archived", "pinned", "effort", "mode", "permissionPolicy", "jsonSchema", "scheduled",
        "worktreePath", "worktreeBranch", "isWorktreeSession", "pluginDirs", "extraRules", "maxAgentTurns",
        "systemPromptOverride", "forkAgentSession", "noAskUser" };

    std::vector<std::string> read_string_list(Value const& value)
    {
        if (!value.IsArray())
            throw_invalid_type(value, "a sequence");
        std::vector<std::string> list;
        list.reserve(value.Size());
        for (auto const& item : value.GetArray())
            list.push_back(read_string(item));
        return list;
    }

    std::optional<std::uint32_t> read_optional_u32(Value const& value)
    {
        if (value.IsNull())
            return std::nullopt;
        if (value.IsUint())
            return value.GetUint();
        if (value.IsInt64() || value.IsUint64())
            throw DecodeError { fmt::format("invalid value: {}, expected u32", describe_value(value)) };
        throw_invalid_type(value, "u32");
    }

    SessionMeta read_session_meta(Value const& value)
    {
        if (!value.IsObject())
            throw_invalid_type(value, "struct SessionMeta");
        SessionMeta meta;
        SeenFields seen;
        for (auto const& member : value.GetObject()) {
            auto key = view_of(member.name);
            int index = field_index(session_keys, key);
            if (index < 0)
                continue;
            seen.mark(index, key);
            auto const& v = member.value;
            switch (index) {
            case 0:
                meta.id = read_string(v);
                break;
            case 1:
                meta.project_id = read_optional_string(v);
                break;
            case 2:
                meta.title = read_string(v);
                break;
            case 3:
                meta.agent_session_id = read_optional_string(v);
                break;
            case 4:
                meta.created_at = read_timestamp(v);
                break;
            case 5:
                meta.updated_at = read_timestamp(v);
                break;
            case 6:
                meta.model_id = read_optional_string(v);
                break;
            case 7:
                meta.archived = read_bool(v);
                break;
            case 8:
                meta.pinned = read_bool(v);
                break;
            case 9:
                meta.effort = read_optional_string(v);
                break;
            case 10:
                meta.mode = read_optional_string(v);
                break;
            case 11:
                meta.permission_policy = read_optional_string(v);
                break;
            case 12:
                meta.json_schema = read_optional_string(v);
                break;
            case 13:
                meta.scheduled = read_bool(v);
                break;
            case 14:
                meta.worktree_path = read_optional_string(v);
                break;
            case 15:
                meta.worktree_branch = read_optional_string(v);
                break;
            case 16:
                meta.is_worktree_session = read_bool(v);
                break;
            case 17:
                meta.plugin_dirs = read_string_list(v);
                break;
            case 18:
                meta.extra_rules = read_optional_string(v);
                break;
            case 19:
                meta.max_agent_turns = read_optional_u32(v);
                break;
            case 20:
                meta.system_prompt_override = read_optional_string(v);
                break;
            case 21:
                meta.fork_agent_session = read_bool(v);
                break;
            case 22:
                if (!v.IsNull())
                    meta.no_ask_user = read_bool(v);
                break;
            }
        }
        for (int required : { 0, 2, 4, 5 })
            seen.require(required, session_keys[required]);
        return meta;
    }

    // Project --------------------------------------------------------------------------

    constexpr std::string_view project_keys[] = { "id", "name", "path", "trusted", "lastOpenedAt", "pathOk", "pinned",
        "system", "modelId", "effort", "mode", "permissionPolicy", "sandboxProfile", "color" };

    void read_project_field(Project& project, int index, Value const& v)
    {
        switch (index) {
        case 0:
            project.id = read_string(v);
            break;
        case 1:
            project.name = read_string(v);
            break;
        case 2:
            project.path = read_string(v);
            break;
        case 3:
            project.trusted = read_bool(v);
            break;
        case 4:
            project.last_opened_at = read_timestamp(v);
            break;
        case 5:
            project.path_ok = read_bool(v);
            break;
        case 6:
            project.pinned = read_bool(v);
            break;
        case 7:
            project.system = read_bool(v);
            break;
        case 8:
            project.model_id = read_optional_string(v);
            break;
        case 9:
            project.effort = read_optional_string(v);
            break;
        case 10:
            project.mode = read_optional_string(v);
            break;
        case 11:
            project.permission_policy = read_optional_string(v);
            break;
        case 12:
            project.sandbox_profile = read_optional_string(v);
            break;
        case 13:
            project.color = read_optional_string(v);
            break;
        }
    }

    constexpr int project_required_fields = 6;

    Project read_project(Value const& value)
    {
        Project project;
        if (value.IsArray()) {
            // The positional form: the fourteen values in key order, the first six required.
            auto size = value.Size();
            if (size < project_required_fields || size > std::size(project_keys))
                throw DecodeError { fmt::format("invalid length {}, expected struct Project with 14 elements", size) };
            for (rapidjson::SizeType i = 0; i < size; ++i)
                read_project_field(project, static_cast<int>(i), value[i]);
            return project;
        }
        if (!value.IsObject())
            throw_invalid_type(value, "struct Project");
        SeenFields seen;
        for (auto const& member : value.GetObject()) {
            auto key = view_of(member.name);
            int index = field_index(project_keys, key);
            if (index < 0)
                continue;
            seen.mark(index, key);
            read_project_field(project, index, member.value);
        }
        for (int required = 0; required < project_required_fields; ++required)
            seen.require(required, project_keys[required]);
        return project;
    }

    // ChatMessageStored ------------------------------------------------------------------

    constexpr std::string_view message_keys[]
        = { "id", "role", "content", "thought", "createdAt", "isError", "attachments", "marker" };
    constexpr std::string_view attachment_keys[] = { "path", "name", "isDir" };

    MessageAttachmentStored read_attachment(Value const& value)
    {
        if (!value.IsObject())
            throw_invalid_type(value, "struct MessageAttachmentStored");
        MessageAttachmentStored attachment;
        SeenFields seen;
        for (auto const& member : value.GetObject()) {
            auto key = view_of(member.name);
            int index = field_index(attachment_keys, key);
            if (index < 0)
                continue;
            seen.mark(index, key);
            auto const& v = member.value;
            switch (index) {
            case 0:
                attachment.path = read_string(v);
                break;
            case 1:
                attachment.name = read_string(v);
                break;
            case 2:
                attachment.is_dir = read_bool(v);
                break;
            }
        }
        seen.require(0, "path");
        seen.require(1, "name");
        return attachment;
    }

    ChatMessageStored read_chat_message(Value const& value)
    {
        if (!value.IsObject())
            throw_invalid_type(value, "struct ChatMessageStored");
        ChatMessageStored message;
        SeenFields seen;
        for (auto const& member : value.GetObject()) {
            auto key = view_of(member.name);
            int index = field_index(message_keys, key);
            if (index < 0)
                continue;
            seen.mark(index, key);
            auto const& v = member.value;
            switch (index) {
            case 0:
                message.id = read_string(v);
                break;
            case 1:
                message.role = read_string(v);
                break;
            case 2:
                message.content = read_string(v);
                break;
            case 3:
                message.thought = read_optional_string(v);
                break;
            case 4:
                message.created_at = read_timestamp(v);
                break;
            case 5:
                message.is_error = read_bool(v);
                break;
            case 6:
                if (!v.IsNull()) {
                    if (!v.IsArray())
                        throw_invalid_type(v, "a sequence");
                    std::vector<MessageAttachmentStored> list;
                    list.reserve(v.Size());
                    for (auto const& item : v.GetArray())
                        list.push_back(read_attachment(item));
                    message.attachments = std::move(list);
                }
                break;
            case 7:
                message.marker = read_optional_string(v);
                break;
            }
        }
        for (int required : { 0, 1, 2, 4 })
            seen.require(required, message_keys[required]);
        return message;
    }

    template<typename T, typename Write>
    std::string serialize_list(std::vector<T> const& list, std::size_t per_record_guess, Write write)
    {
        std::string text;
        text.reserve(list.size() * per_record_guess + 2);
        JsonOut out(text, Layout::pretty);
        out.begin_array();
        for (auto const& record : list)
            write(out, record);
        out.end_array();
        return text;
    }

    template<typename T, typename Write>
    std::string serialize_one(T const& record, Layout layout, Write write)
    {
        std::string text;
        JsonOut out(text, layout);
        write(out, record);
        return text;
    }

} // namespace

void write_session_meta(JsonOut& out, SessionMeta const& meta)
{
    out.begin_object();
    out.key("id");
    out.string(meta.id);
    optional_or_null(out, "projectId", meta.project_id);
    out.key("title");
    out.string(meta.title);
    optional_or_null(out, "agentSessionId", meta.agent_session_id);
    out.key("createdAt");
    out.string(format_timestamp(meta.created_at));
    out.key("updatedAt");
    out.string(format_timestamp(meta.updated_at));
    optional_or_null(out, "modelId", meta.model_id);
    out.key("archived");
    out.boolean(meta.archived);
    out.key("pinned");
    out.boolean(meta.pinned);
    optional_if_present(out, "effort", meta.effort);
    optional_if_present(out, "mode", meta.mode);
    optional_if_present(out, "permissionPolicy", meta.permission_policy);
    optional_if_present(out, "jsonSchema", meta.json_schema);
    out.key("scheduled");
    out.boolean(meta.scheduled);
    optional_if_present(out, "worktreePath", meta.worktree_path);
    optional_or_null(out, "worktreeBranch", meta.worktree_branch);
    if (meta.is_worktree_session) {
        out.key("isWorktreeSession");
        out.boolean(true);
    }
    if (!meta.plugin_dirs.empty()) {
        out.key("pluginDirs");
        out.begin_array();
        for (auto const& dir : meta.plugin_dirs)
            out.string(dir);
        out.end_array();
    }
    optional_if_present(out, "extraRules", meta.extra_rules);
    if (meta.max_agent_turns) {
        out.key("maxAgentTurns");
        out.unsigned_number(*meta.max_agent_turns);
    }
    optional_if_present(out, "systemPromptOverride", meta.system_prompt_override);
    if (meta.fork_agent_session) {
        out.key("forkAgentSession");
        out.boolean(true);
    }
    if (meta.no_ask_user) {
        out.key("noAskUser");
        out.boolean(*meta.no_ask_user);
    }
    out.end_object();
}

void write_project(JsonOut& out, Project const& project)
{
    out.begin_object();
    out.key("id");
    out.string(project.id);
    out.key("name");
    out.string(project.name);
    out.key("path");
    out.string(project.path);
    out.key("trusted");
    out.boolean(project.trusted);
    out.key("lastOpenedAt");
    out.string(format_timestamp(project.last_opened_at));
    out.key("pathOk");
    out.boolean(project.path_ok);
    out.key("pinned");
    out.boolean(project.pinned);
    out.key("system");
    out.boolean(project.system);
    optional_if_present(out, "modelId", project.model_id);
    optional_if_present(out, "effort", project.effort);
    optional_if_present(out, "mode", project.mode);
    optional_if_present(out, "permissionPolicy", project.permission_policy);
    optional_if_present(out, "sandboxProfile", project.sandbox_profile);
    optional_if_present(out, "color", project.color);
    out.end_object();
}

void write_chat_message(JsonOut& out, ChatMessageStored const& message)
{
    out.begin_object();
    out.key("id");
    out.string(message.id);
    out.key("role");
    out.string(message.role);
    out.key("content");
    out.string(message.content);
    optional_or_null(out, "thought", message.thought);
    out.key("createdAt");
    out.string(format_timestamp(message.created_at));
    out.key("isError");
    out.boolean(message.is_error);
    if (message.attachments) {
        out.key("attachments");
        out.begin_array();
        for (auto const& attachment : *message.attachments) {
            out.begin_object();
            out.key("path");
            out.string(attachment.path);
            out.key("name");
            out.string(attachment.name);
            out.key("isDir");
            out.boolean(attachment.is_dir);
            out.end_object();
        }
        out.end_array();
    }
    optional_if_present(out, "marker", message.marker);
    out.end_object();
}

std::string serialize_session_meta(SessionMeta const& meta, Layout layout)
{
    return serialize_one(meta, layout, write_session_meta);
}

std::string serialize_project(Project const& project, Layout layout)
{
    return serialize_one(project, layout, write_project);
}

std::string serialize_chat_message(ChatMessageStored const& message, Layout layout)
{
    return serialize_one(message, layout, write_chat_message);
}

std::string serialize_session_list(std::vector<SessionMeta> const& list)
{
    return serialize_list(list, 512, write_session_meta);
}

std::string serialize_project_list(std::vector<Project> const& list)
{
    return serialize_list(list, 384, write_project);
}

std::string serialize_message_list(std::vector<ChatMessageStored> const& list)
{
    std::size_t bytes = 0;
    for (auto const& message : list)
        bytes += message.content.size() + (message.thought ? message.thought->size() : 0) + 192;
    std::string text;
    text.reserve(bytes + 2);
    JsonOut out(text, Layout::pretty);
    out.begin_array();
    for (auto const& message : list)
        write_chat_message(out, message);
    out.end_array();
    return text;
}

nlohmann::ordered_json session_meta_to_json(SessionMeta const& meta)
{
    return nlohmann::ordered_json::parse(serialize_session_meta(meta));
}

nlohmann::ordered_json project_to_json(Project const& project)
{
    return nlohmann::ordered_json::parse(serialize_project(project));
}

nlohmann::ordered_json chat_message_to_json(ChatMessageStored const& message)
{
    return nlohmann::ordered_json::parse(serialize_chat_message(message));
}

Result<std::vector<SessionMeta>> parse_session_list(std::string_view text)
{
    return parse_record_list<SessionMeta>(text, read_session_meta);
}

Result<std::vector<Project>> parse_project_list(std::string_view text)
{
    return parse_record_list<Project>(text, read_project);
}

Result<std::vector<ChatMessageStored>> parse_message_list(std::string_view text)
{
    return parse_record_list<ChatMessageStored>(text, read_chat_message);
}

} // namespace pelmor

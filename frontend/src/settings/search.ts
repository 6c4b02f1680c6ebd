// The settings search: one entry per row of the page, searched by its id, its label and
// description in the page's language and in English, and a few keywords.
import { textTables, translate, type Language } from '../texts';
import type { SectionId } from './nav';

export interface SearchEntry {
  id: string;
  section: SectionId;
  tab: string | null;
  anchorId: string;
  labelKey: string;
  descKeys: string[];
  keywords: string[];
}

// The text-key form of a section id (keys hold no underscores).
export const sectionKey = (section: string) => (section === 'remote_im' ? 'remoteIm' : section);

// [tab, row name, extra keywords (English and Chinese)], per section, in the page's order.
type Row = [string | null, string, string?];
const rows: Partial<Record<SectionId, Row[]>> = {
  general: [
    ['composer', 'prefsScope', 'remember scope global project session 记住 范围'],
    ['composer', 'availableModels', 'model models catalog 模型'],
    ['composer', 'composerMinRows', 'input rows height 输入 高度'],
    ['composer', 'composerSendKey', 'enter send shortcut 发送 回车'],
    ['composer', 'composerSpellcheck', 'spelling dictionary 拼写'],
    ['composer', 'composerDraftStats', 'characters words count 字数'],
    ['permissions', 'defaultPolicy', 'default permission policy approval yolo full access 默认 权限 审批'],
    ['permissions', 'permissionMode', 'cli permission mode acceptEdits bypassPermissions plan 权限 模式'],
    ['permissions', 'sandboxProfile', 'sandbox profile workspace strict read-only devbox landlock 沙箱'],
    ['permissions', 'permissionTimeout', 'auto deny timeout permission request 自动 拒绝 超时'],
    ['permissions', 'askUserTimeout', 'ask question timeout questionnaire dismiss 提问 超时'],
    ['permissions', 'permissionRules', 'permission rules allow deny ask simulator bash 权限 规则 允许 拒绝 询问'],
    ['agent', 'maxAgentTurns', 'turn limit 回合 上限'],
    ['agent', 'backgroundWaitPolicy', 'headless wait 后台 等待'],
    ['agent', 'backgroundWaitTimeout', 'timeout seconds 超时'],
    ['agent', 'preferredAgent', 'agent definition 定义'],
    ['agent', 'agentProfilePath', 'profile file 配置 文件'],
    ['agent', 'configTomlView', 'config toml 配置'],
    ['agent', 'agentsJson', 'subagent json 子agent'],
    ['agent', 'experimentalMemory', 'memory 记忆'],
    ['agent', 'compactionMode', 'compaction summary 压缩'],
    ['agent', 'compactionDetail', 'segments detail 分段'],
    ['agent', 'twoPassCompaction', 'two pass prefire 压缩'],
    ['agent', 'memoryBrowser', 'memory files search delete clear 记忆 文件 搜索 删除 清除'],
    ['agent', 'codebaseIndexing', 'code graph index 索引'],
    ['agent', 'codebaseSearch', 'codebase search files 搜索'],
    ['agent', 'subagents', 'subagent 子agent'],
    ['agent', 'subagentWorktreeSnapshot', 'worktree snapshot 快照'],
    ['agent', 'autoWake', 'wake background 唤醒'],
    ['agent', 'plan', 'plan mode 计划'],
    ['agent', 'todoGate', 'todo gate 待办'],
    ['agent', 'todoGateMaxFires', 'todo gate fires 待办 次数'],
    ['agent', 'disableWebSearch', 'web search fetch 网页'],
    ['agent', 'noAskUser', 'ask user questions 提问'],
    ['agent', 'allowedTools', 'tools allowlist 工具 允许'],
    ['agent', 'disallowedTools', 'tools denylist 工具 禁用'],
    ['agent', 'useLeader', 'leader share backend 共享'],
    ['agent', 'configTomlEdit', 'config toml editor permission_mode yolo 编辑'],
    ['app', 'voiceHotkeyEnabled', 'voice hotkey shortcut 语音 快捷键'],
    ['app', 'voiceId', 'voice speaker 语音 音色'],
    ['app', 'voiceDictationAutoSend', 'dictation send 听写'],
    ['app', 'voiceKeepAgentsOnEnd', 'voice sessions 语音 会话'],
    ['app', 'language', 'language locale 语言 english 中文'],
    ['app', 'sessionDataMode', 'data mode shared independent 数据 共享 独立'],
    ['app', 'cliSessions', 'cli sessions import 会话 导入'],
    ['app', 'keychain', 'api key keychain secret 密钥 钥匙串'],
    ['app', 'clearMemory', 'memory clear 记忆 清除'],
    ['app', 'reopenLastSession', 'startup reopen 启动'],
    ['app', 'closeToTray', 'tray close 托盘'],
    ['app', 'keepTrayForSchedules', 'tray schedules 托盘 定时'],
    ['app', 'trayBusyBadge', 'badge unread dock 角标 未读'],
    ['app', 'notifyHonesty', 'notifications permission 通知'],
    ['app', 'launchAtLogin', 'login startup autostart 开机'],
    ['app', 'windowAlwaysOnTop', 'window top 置顶'],
    ['app', 'notifyOnTurnDone', 'notify turn 通知'],
    ['app', 'notifyOnPermission', 'notify permission 通知 权限'],
    ['app', 'notifySound', 'sound 声音'],
    ['app', 'notifyQuietHours', 'quiet hours do not disturb 免打扰'],
    ['app', 'stopAllSkipConfirm', 'stop all confirm 停止'],
    ['app', 'alwaysQuitWithoutAsking', 'quit 退出'],
    ['app', 'openTarget', 'editor open finder explorer 编辑器 打开'],
  ],
  appearance: [
    ['theme', 'theme', 'dark light 深色 浅色'],
    ['theme', 'themeSchedule', 'schedule clock 定时'],
    ['theme', 'skin', 'skin color accent palette 皮肤 配色'],
    ['theme', 'wallpaper', 'wallpaper background 壁纸 背景'],
    ['interface', 'zenMode', 'zen focus 禅'],
    ['interface', 'thinkingExpand', 'thinking 思考'],
    ['interface', 'toolStepsAutoCollapse', 'tools collapse 工具 折叠'],
    ['interface', 'transcriptFilter', 'transcript filter 筛选'],
    ['interface', 'chatFontScale', 'font size 字号'],
    ['interface', 'codeFontScale', 'code font size 代码 字号'],
    ['interface', 'chatDensity', 'density compact 密度'],
    ['interface', 'chatWidth', 'width reading 宽度'],
    ['interface', 'sidebarDensity', 'sidebar density 侧栏'],
    ['interface', 'codeWrapDefault', 'wrap code 换行'],
    ['interface', 'codeLineNumbers', 'line numbers 行号'],
    ['interface', 'backBottomAlways', 'scroll bottom 底部'],
    ['interface', 'sessionSearchRank', 'search ranking 搜索 排序'],
    ['interface', 'confirmExternalLinks', 'links confirm 链接'],
    ['interface', 'messageActions', 'message actions hover 消息 操作'],
    ['interface', 'messageTimestamps', 'timestamps time 时间'],
    ['interface', 'goalOrchUi', 'goal orchestration 目标'],
    ['interface', 'exportLogo', 'logo share card 标志 分享'],
    ['interface', 'replaceProviderBrandLogo', 'brand logo 品牌'],
    ['interface', 'showReplyLength', 'reply length 长度'],
    ['interface', 'messageTimeFormat', 'time format relative absolute 时间 格式'],
    ['interface', 'sidebarShowRelativeTime', 'relative time sidebar 相对时间'],
    ['interface', 'sessionMuteSummary', 'mute muted 静音'],
    ['interface', 'sessionUnreadSummary', 'unread 未读'],
  ],
  runtime: [
    ['cli', 'cliPath', 'cli path binary pelmor 路径'],
    ['cli', 'cliVersionStatus', 'version upgrade 版本'],
    ['cli', 'allowUnverifiedCli', 'checksum unverified install 校验'],
    ['cli', 'cliUpdate', 'update upgrade 更新'],
    ['cli', 'cliWorktreeDb', 'worktree database 工作树'],
    ['network', 'proxy', 'proxy network 代理 网络'],
    ['network', 'proxyUrl', 'proxy url socks5 socks5h http 代理'],
    ['network', 'proxyNoProxy', 'no_proxy bypass 绕过'],
    ['network', 'networkCheck', 'connectivity probe 连通'],
    ['connection', 'acp', 'acp server tcp remote api 服务器'],
    ['connection', 'leaderServe', 'leader socket 共享'],
    ['connection', 'agentServe', 'serve websocket 服务'],
    ['connection', 'sdkConnect', 'sdk connect client 连接'],
    ['pool', 'maxConcurrent', 'process pool limit concurrent agents 进程 并发'],
    ['pool', 'processBudget', 'budget processes 预算'],
    ['pool', 'idle', 'idle recycle minutes 空闲 回收'],
    ['pool', 'stall', 'stall timeout stream 停滞 超时'],
    ['pool', 'includePartialMessages', 'partial stream events 流 事件'],
    ['privacy', 'privacyKeys', 'privacy telemetry trace mixpanel upload teleport 隐私 遥测 上传'],
  ],
  archived: [
    [null, 'list', 'archived restore delete 归档 恢复'],
    [null, 'archiveOlder', 'archive older days 归档'],
  ],
  remote_im: [['mirror', 'mirror', 'phone mirror qr remote 手机 镜像']],
  shortcuts: [[null, 'table', 'keyboard shortcuts chord remap 快捷键 按键']],
  about: [
    [null, 'app', 'version update about 版本 更新'],
    [null, 'cli', 'cli version update 版本'],
    [null, 'tutorial', 'tour tutorial 导览'],
  ],
};

export const searchEntries: readonly SearchEntry[] = (Object.entries(rows) as [SectionId, Row[]][]).flatMap(([section, list]) =>
  list.map(([tab, name, keywords]) => {
    const k = sectionKey(section);
    const desc = `settings.row.${k}.${name}.desc`;
    return {
      id: `${section}.${name}`,
      section,
      tab,
      anchorId: `settings-anchor-${name}`,
      labelKey: `settings.row.${k}.${name}.label`,
      descKeys: desc in textTables.en ? [desc] : [],
      keywords: (keywords ?? '').split(' ').filter(Boolean),
    };
  }),
);

export const entryById: ReadonlyMap<string, SearchEntry> = new Map(searchEntries.map((e) => [e.id, e]));

export const maxHits = 12;

// Every entry that matches the query, in table order.
export function searchSettings(query: string, language: Language): SearchEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  return searchEntries.filter((e) => {
    const texts = [e.id, translate(language, e.labelKey), translate('en', e.labelKey), ...e.keywords];
    for (const d of e.descKeys) texts.push(translate(language, d), translate('en', d));
    return texts.some((t) => t.toLowerCase().includes(q));
  });
}

// Turns the automation proposal of a chat's last reply into a scheduled automation, once per
// chat and block: when a turn ends and when a chat is opened, the last finished reply is read
// once per message. Created proposals are remembered for the page's run and in local storage,
// so a chat reopened after a restart creates none again; a failed creation is left to be tried
// at the chat's next turn end or opening. A phone mirror leaves proposals to the desktop, where
// automations are kept: opening the chat there creates it.
import { isMirrorClient } from '../../client/host';
import { automationCreate } from '../../generated/commands';
import { readPref, writePref } from '../../prefs/table';
import { translate } from '../../texts';
import { endAutomationSetup } from '../composer/send';
import { getWorkspace, onReplySettled, showChatToast, transcripts } from '../live';
import { chatMeta } from '../settings/ChatDialogs';
import { structured } from '../structured/Structured';
import { findProposal, lastFinishedReply, proposalKey } from './proposals';

const createdPref = 'pelmor.automationProposalsCreated';

const examined = new Set<string>();
const creating = new Set<string>();
const created = new Set<string>();

function wasCreated(key: string): boolean {
  if (created.has(key)) return true;
  const stored = readPref<unknown[]>(createdPref);
  return Array.isArray(stored) && stored.includes(key);
}

function remember(key: string): void {
  created.add(key);
  const stored = readPref<unknown[]>(createdPref);
  writePref(createdPref, [key, ...(Array.isArray(stored) ? stored.filter((k) => k !== key) : [])]);
}

// A chat asked for structured output answers in JSON; its replies are shown, never acted on.
function answersInJson(sessionId: string): boolean {
  return (sessionId === getWorkspace().viewedSessionId && structured.get().schema !== null) || chatMeta(sessionId).jsonSchema !== null;
}

export function examineLastReply(sessionId: string): void {
  const reply = lastFinishedReply(transcripts.get(sessionId));
  if (!reply || answersInJson(sessionId)) return;
  const seen = `${sessionId}\n${reply.id}`;
  if (examined.has(seen)) return;
  examined.add(seen);
  const proposal = findProposal(reply.rawContent ?? reply.content);
  if (!proposal) return;
  const key = proposalKey(sessionId, proposal.block);
  if (creating.has(key) || wasCreated(key)) return;
  creating.add(key);
  automationCreate({ input: proposal.input })
    .then(
      () => {
        remember(key);
        endAutomationSetup(sessionId);
      },
      () => {
        examined.delete(seen);
        showChatToast(translate(getWorkspace().language, 'chat.automation.createFailed'), 4200);
      },
    )
    .finally(() => creating.delete(key));
}

export function startProposalWatch(): () => void {
  if (isMirrorClient()) return () => {};
  return onReplySettled(examineLastReply);
}

export function resetProposalWatchForTests(): void {
  examined.clear();
  creating.clear();
  created.clear();
}

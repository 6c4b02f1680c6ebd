// The MCP status dialog: the MCP servers of the Extensions tab (switches, health from the
// doctor, sign-in) in a dialog over the chat, opened by the /mcp command and by turn errors
// that point at an MCP server.
import { useTexts } from '../app/context';
import { Modal } from '../app/ui';
import McpTab from './tabs/McpTab';

export default function McpStatusModal({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  return (
    <Modal title={t('chunk.McpStatusModal')} onClose={onClose} testId="chunk-McpStatusModal" className="modal--lg mcp-status-modal">
      <McpTab />
    </Modal>
  );
}

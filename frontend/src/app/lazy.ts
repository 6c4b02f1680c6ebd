// Screens that are not on the first view: each is its own script, loaded on first use.
import { lazy } from 'react';

export const SetupWizard = lazy(() => import('../chunks/SetupWizard'));
export const SettingsPage = lazy(() => import('../chunks/SettingsPage'));
export const AutomationsPage = lazy(() => import('../chunks/AutomationsPage'));
export const KnowledgeConnectorsPage = lazy(() => import('../chunks/KnowledgeConnectorsPage'));
export const SideWorkbench = lazy(() => import('../chunks/SideWorkbench'));
export const DoctorModal = lazy(() => import('../chunks/DoctorModal'));
export const ReliabilityCenterModal = lazy(() => import('../chunks/ReliabilityCenterModal'));
export const AgentDashboardModal = lazy(() => import('../chunks/AgentDashboardModal'));
export const SessionTaskBoardModal = lazy(() => import('../chunks/SessionTaskBoardModal'));
export const BatchAgentsModal = lazy(() => import('../chunks/BatchAgentsModal'));
export const McpStatusModal = lazy(() => import('../chunks/McpStatusModal'));
export const ProductTutorial = lazy(() => import('../chunks/ProductTutorial'));
export const VoiceOverlay = lazy(() => import('../chunks/VoiceOverlay'));
export const AgentTasksPanel = lazy(() => import('../chunks/AgentTasksPanel'));

export type OverlayName = 'doctor' | 'reliability' | 'dashboard' | 'taskBoard' | 'batchAgents' | 'mcpStatus' | 'tutorial' | 'voice' | 'agentTasks';

// What a feature may give the page, and what the shell gives it back.
//
// A feature lives in its own folder (frontend/src/<feature>/) and declares itself in one
// module there, feature.ts(x), exporting a `Feature`: its workbench views (hash routes), its
// overlays, its search-palette entries, its composer commands, its keyboard shortcuts, the
// settings tabs it fills, the turn-error actions it answers and the host events it follows.
// Screens are loaded by `load` (a dynamic import), so a feature's code is fetched when its
// screen first opens and never weighs on the first view. The list in ./features.ts names
// every feature; the shell reads only that list. Handlers act through `ShellApi`, never by
// reaching into the shell.
import type { ComponentType } from 'react';
import type { ConfirmRequest } from './ui';
import type { Translator } from '../texts';

// A dynamic import of a screen module whose default export is the screen.
export type Loader<P> = () => Promise<{ default: ComponentType<P> }>;

// What the shell offers to a feature's handlers. Every member reads the shell's current
// state when called, so a handler may be kept for the life of the page.
export interface ShellApi {
  t: Translator;
  toast: (text: string, ms?: number) => void;
  // Shows the chat view and drops a view's hash (kept with `keepHash`).
  showChat: (options?: { keepHash?: boolean }) => void;
  newChat: () => void;
  // A registered workbench view by its id, with one of its tabs.
  openView: (id: string, tab?: string) => void;
  openSettings: (section?: string | null, tab?: string | null) => void;
  openOverlay: (id: string) => void;
  // The keyboard shortcut sheet: opened, or toggled when `toggle` is true.
  showShortcutHelp: (toggle?: boolean) => void;
  toggleSidebar: () => void;
  toggleAside: () => void;
  // A confirmation the shell shows; `onClosed` runs when it goes away, whichever way.
  confirm: (request: ConfirmRequest, onClosed?: () => void) => void;
  // "Not in this build" for entries whose screen has not arrived yet.
  notHere: () => void;
}

export interface ViewProps {
  tab: string;
  onTab: (tab: string) => void;
}

// A screen in the workbench's centre, reached by `#/<id>[/<tab>]` or one of its aliases.
export interface ViewDef {
  id: string;
  aliases?: readonly string[];
  // The view's tabs, the default first; a hash with any other tab opens the default.
  tabs?: readonly string[];
  titleKey: string;
  load: Loader<ViewProps>;
}

export interface OverlayDef {
  id: string;
  load: Loader<{ onClose: () => void }>;
}

// An entry of the search palette's action list. `order` places it in the unfiltered list
// (lower first), whichever feature declares it. Without `run` the palette handles the entry
// itself (new chat, add project) or, if it does not, the shell says "not in this build".
export interface PaletteDef {
  id: string;
  textKey: string;
  keywords: string;
  order: number;
  run?: (api: ShellApi) => void;
}

// A composer slash command that leads out of the chat (the composer keeps its own).
export interface CommandDef {
  id: string;
  run: (api: ShellApi) => void;
}

// The page-wide action of a row of the shortcut table (prefs/shortcuts.ts).
export interface ShortcutDef {
  id: string;
  run: (api: ShellApi) => void;
  // False: the key is left alone while the person types in a field.
  whileTyping?: boolean;
  // Read at each key press; false leaves the key alone.
  enabled?: () => boolean;
}

// A tab of the settings page a feature fills: `slot` is "<section>/<tab>" of settings/nav.ts
// ("<section>/" for a section without tabs).
export interface SettingsTabDef {
  slot: string;
  load: Loader<object>;
}

// Where a turn-error deck's action leads (chat/errors/classify.ts names the actions).
export interface ErrorActionDef {
  action: string;
  run: (api: ShellApi) => void;
}

export interface HostPlace {
  desktop: boolean;
  mirror: boolean;
  // False in a chat's own secondary window.
  mainWindow: boolean;
}

// A host event subscription: `listen` resolves to its stop.
export interface HostListener {
  what: string;
  listen: () => Promise<() => void>;
}

export interface Feature {
  id: string;
  views?: readonly ViewDef[];
  overlays?: readonly OverlayDef[];
  palette?: readonly PaletteDef[];
  commands?: readonly CommandDef[];
  shortcuts?: readonly ShortcutDef[];
  settings?: readonly SettingsTabDef[];
  errorActions?: readonly ErrorActionDef[];
  // The panel at the workbench's right edge; one feature owns it.
  aside?: Loader<{ onClose: () => void }>;
  hostEvents?: (api: ShellApi, place: HostPlace) => readonly HostListener[];
}

// ---- Reading the list ----

export interface Registry {
  features: readonly Feature[];
  views: readonly ViewDef[];
  overlays: readonly OverlayDef[];
  palette: readonly PaletteDef[];
  commands: readonly CommandDef[];
  shortcuts: readonly ShortcutDef[];
  settings: readonly SettingsTabDef[];
  errorActions: readonly ErrorActionDef[];
  aside: Loader<{ onClose: () => void }> | null;
}

export function collect(features: readonly Feature[]): Registry {
  return {
    features,
    views: features.flatMap((f) => f.views ?? []),
    overlays: features.flatMap((f) => f.overlays ?? []),
    palette: features.flatMap((f) => f.palette ?? []).sort((a, b) => a.order - b.order),
    commands: features.flatMap((f) => f.commands ?? []),
    shortcuts: features.flatMap((f) => f.shortcuts ?? []),
    settings: features.flatMap((f) => f.settings ?? []),
    errorActions: features.flatMap((f) => f.errorActions ?? []),
    aside: features.find((f) => f.aside)?.aside ?? null,
  };
}

// The workbench's routes: the chat, a registered view with its tab, or a place in settings.
export type Route = { page: 'workbench'; view: string; tab?: string } | { page: 'settings'; section: string | null; tab: string | null };

export function routeOf(hash: string, views: readonly ViewDef[]): Route | null {
  const route = hash.replace(/^#/, '').replace(/^\//, '');
  if (route === '' || route === 'workbench' || route === 'home') return { page: 'workbench', view: 'chat' };
  // A query after the path ("#/settings/runtime/tools?pr=12") is the place's own business.
  const [head, second, third] = route.split('?')[0].split('/');
  if (head === 'settings') return { page: 'settings', section: second || null, tab: third || null };
  // A chat's own window, or a link to one message of a chat: both show the chat.
  if (head === 'session') return { page: 'workbench', view: 'chat' };
  const view = views.find((v) => v.id === head || v.aliases?.includes(head));
  if (!view) return null;
  if (!view.tabs?.length) return { page: 'workbench', view: view.id };
  return { page: 'workbench', view: view.id, tab: view.tabs.includes(second) ? second : view.tabs[0] };
}

// The hash of a view route: the default tab is left out.
export function viewHash(view: ViewDef, tab?: string): string {
  return tab && view.tabs?.length && tab !== view.tabs[0] ? `#/${view.id}/${tab}` : `#/${view.id}`;
}

// The settings page's sections, their tabs and where a route lands.

export type SectionId = 'general' | 'appearance' | 'account' | 'archived' | 'extensions' | 'runtime' | 'remote_im' | 'shortcuts' | 'about';

export interface SectionDef {
  id: SectionId;
  group: 'personal' | 'system';
  tabs: readonly string[];
  defaultTab: string | null;
  icon: string;
}

export const sections: readonly SectionDef[] = [
  { id: 'general', group: 'personal', tabs: ['composer', 'permissions', 'agent', 'app'], defaultTab: 'composer', icon: 'M3 4h10M3 8h10M3 12h6' },
  { id: 'appearance', group: 'personal', tabs: ['theme', 'interface'], defaultTab: 'theme', icon: 'M8 2.5a5.5 5.5 0 1 0 0 11V2.5z' },
  { id: 'account', group: 'personal', tabs: ['official', 'providers', 'extras'], defaultTab: 'official', icon: 'M8 8a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM3 13.5a5 5 0 0 1 10 0' },
  { id: 'archived', group: 'personal', tabs: [], defaultTab: null, icon: 'M2.5 4h11v2.5h-11zM3.5 6.5v6.5h9V6.5M6.5 9h3' },
  { id: 'extensions', group: 'system', tabs: ['plugins', 'mcp', 'skills', 'agents', 'hooks'], defaultTab: 'plugins', icon: 'M6 2.5v3M10 2.5v3M4 5.5h8v3a4 4 0 0 1-8 0zM8 12.5v1.5' },
  { id: 'runtime', group: 'system', tabs: ['cli', 'connection', 'network', 'pool', 'tools', 'privacy'], defaultTab: 'cli', icon: 'M2.5 3.5h11v9h-11zM5 7l2 1.5L5 10M8.5 10h2.5' },
  { id: 'remote_im', group: 'system', tabs: ['im', 'mirror'], defaultTab: 'im', icon: 'M5 2.5h6v11H5zM7.5 11.5h1' },
  { id: 'shortcuts', group: 'system', tabs: [], defaultTab: null, icon: 'M2.5 4.5h11v7h-11zM5 7h.5M7.75 7h.5M10.5 7h.5M5.5 9.5h5' },
  { id: 'about', group: 'system', tabs: [], defaultTab: null, icon: 'M8 14A6 6 0 1 0 8 2a6 6 0 0 0 0 12zM8 7.5V11M8 5h.01' },
];

export const sectionIds: readonly SectionId[] = sections.map((s) => s.id);

export function sectionOf(id: string): SectionDef | undefined {
  return sections.find((s) => s.id === id);
}

export interface SettingsRoute {
  section: SectionId;
  tab: string | null;
}

// A known section with one of its tabs (market of extensions is its plugins tab); any other
// tab is the section's default tab. An unknown section is the general one.
export function resolveRoute(section: string | null | undefined, tab: string | null | undefined): SettingsRoute {
  const def = sectionOf(section ?? '') ?? sections[0];
  let t = tab ?? null;
  if (def.id === 'extensions' && t === 'market') t = 'plugins';
  if (t === null || !def.tabs.includes(t)) t = def.defaultTab ?? def.tabs[0] ?? null;
  return { section: def.id, tab: t };
}

// Where opening settings lands: the asked section (an unknown one is General), else the
// last place kept (when it is still a place of the page), else General › Composer.
export function openingRoute(
  section: string | null | undefined,
  tab: string | null | undefined,
  last: { section?: unknown; tab?: unknown } | null | undefined,
): SettingsRoute {
  if (section) return resolveRoute(section, tab);
  if (last && typeof last.section === 'string' && sectionOf(last.section))
    return resolveRoute(last.section, typeof last.tab === 'string' ? last.tab : null);
  return resolveRoute('general', null);
}

export function routeHash(r: SettingsRoute): string {
  return r.tab ? `#/settings/${r.section}/${r.tab}` : `#/settings/${r.section}`;
}

// Arrow keys on the navigation: the next or previous section without wrapping, Home and
// End the ends; null when the key is not the navigation's (or a modifier is held).
export function navKeyTarget(order: readonly string[], current: string, key: string, mods: { ctrl: boolean; meta: boolean; alt: boolean }): string | null {
  if (mods.ctrl || mods.meta || mods.alt) return null;
  const i = order.indexOf(current);
  if (i < 0) return null;
  if (key === 'ArrowDown') return order[Math.min(order.length - 1, i + 1)];
  if (key === 'ArrowUp') return order[Math.max(0, i - 1)];
  if (key === 'Home') return order[0];
  if (key === 'End') return order[order.length - 1];
  return null;
}

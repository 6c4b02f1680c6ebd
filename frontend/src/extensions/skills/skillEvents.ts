// Announced when a skill is switched, created or saved, so that lists of skills elsewhere
// (the composer's "/" panel) are read again.
export const skillsChangedEvent = 'pelmor:skills-changed';

export function announceSkillsChanged(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(skillsChangedEvent));
}

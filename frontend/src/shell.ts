// How the page reaches the program: through the desktop shell's bridge, or (in a
// plain browser, as on the phone mirror) without it.
export type ShellMode = 'desktop' | 'browser';

export function shellMode(target: object): ShellMode {
  return '__PELMOR_SHELL__' in target ? 'desktop' : 'browser';
}

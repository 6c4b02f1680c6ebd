// How the page reaches the program; the full set of tests lives in client/host.ts.
export { hostMode as shellMode, type HostMode as ShellMode } from './client/host';

// Work that follows the typing rather than each keystroke. A keystroke changes only the text
// box; what depends on the text (saving the draft, the draft's count) runs once the typing
// pauses, in a task of its own after the keystroke has been painted.

export interface Later {
  // A change came: run once the changes pause.
  note(): void;
  // Runs a waiting run at once (the page is going away, the composer closes).
  flush(): void;
  // Drops a waiting run.
  cancel(): void;
}

// After `note()`, `run` goes once no change has come for `quiet` ms, or `most` ms after the
// first change it has not run for yet, whichever comes first. One timer at a time: a change
// only records its time, and the timer looks again when it fires.
export function later(run: () => void, quiet: number, most = Infinity): Later {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let first = 0;
  let last = 0;
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const fire = () => {
    timer = null;
    const due = Math.min(last + quiet, first + most);
    const now = Date.now();
    if (now < due) {
      timer = setTimeout(fire, due - now);
      return;
    }
    run();
  };
  return {
    note() {
      last = Date.now();
      if (timer !== null) return;
      first = last;
      timer = setTimeout(fire, quiet);
    },
    flush() {
      if (timer === null) return;
      stop();
      run();
    },
    cancel: stop,
  };
}

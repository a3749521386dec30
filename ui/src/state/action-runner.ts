import { errorText } from '@/lib/errors';
import type { Snapshot } from '@/lib/types';

/** What every action touches: the snapshot shown, the attention banner and a fresh snapshot. */
export interface ActionEffects {
  accept(snapshot: Snapshot): void;
  show(text: string): void;
  clear(): void;
  reload(): Promise<Snapshot>;
}

/** What one kind of action does around its command call. */
export interface ActionRule {
  /** Before the call: raise the busy flag, or mark the share whose start or stop is in flight. */
  begin(): void;
  /** After a success, once the snapshot is in and the banner cleared. */
  succeeded(): void;
  /** After a failure, once its text is in the banner. */
  failed(text: string): void;
  /** Whether a failure is followed by one reload of the snapshot. */
  reloadsAfterFailure: boolean;
  /** In every case, last. */
  end(): void;
}

/**
 * Runs one command call under a rule. A success replaces the snapshot and clears the banner;
 * a failure shows its text in the banner and, where the rule says so, reloads the snapshot once
 * (a failure of that reload is ignored: the action's text stays in the banner).
 */
export async function runUnderRule(call: () => Promise<Snapshot>, rule: ActionRule, effects: ActionEffects): Promise<void> {
  rule.begin();
  try {
    effects.accept(await call());
    effects.clear();
    rule.succeeded();
  } catch (reason) {
    const text = errorText(reason);
    effects.show(text);
    rule.failed(text);
    if (rule.reloadsAfterFailure) {
      try {
        effects.accept(await effects.reload());
      } catch {
        // the failed action's text stays in the banner
      }
    }
  } finally {
    rule.end();
  }
}

const nothing = () => {};

/** Selecting, deleting, connecting and the like: busy while it runs; a failure reloads. */
export function generalRule(setBusy: (busy: boolean) => void): ActionRule {
  return {
    begin: () => setBusy(true),
    succeeded: nothing,
    failed: nothing,
    reloadsAfterFailure: true,
    end: () => setBusy(false),
  };
}

/** An editor's save: busy while it runs; a success closes the editor, a failure keeps it open. */
export function saveRule(setBusy: (busy: boolean) => void, closeEditor: () => void): ActionRule {
  return {
    begin: () => setBusy(true),
    succeeded: closeEditor,
    failed: nothing,
    reloadsAfterFailure: false,
    end: () => setBusy(false),
  };
}

export interface ShareActionMarks {
  /** Marks this share's start or stop as the one in flight and drops its old error note. */
  begin(): void;
  note(text: string): void;
  /** Clears the mark of the action in flight, whichever share it names. */
  end(): void;
}

/** A share's start or stop: leaves the busy flag alone; a failure becomes the share's note. */
export function shareRule(marks: ShareActionMarks): ActionRule {
  return {
    begin: marks.begin,
    succeeded: nothing,
    failed: marks.note,
    reloadsAfterFailure: false,
    end: marks.end,
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VisiblePoller, type VisibilitySource } from './visible-poller';

class FakeVisibility implements VisibilitySource {
  hidden: boolean;
  private listeners = new Set<() => void>();
  constructor(hidden: boolean) {
    this.hidden = hidden;
  }
  addEventListener(_: 'visibilitychange', listener: () => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_: 'visibilitychange', listener: () => void) {
    this.listeners.delete(listener);
  }
  set(hidden: boolean) {
    this.hidden = hidden;
    for (const listener of this.listeners) listener();
  }
  get listening() {
    return this.listeners.size;
  }
}

describe('polling only while the page is visible', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each step advances the clock to an absolute time, optionally changes visibility, then checks the poll count.
  type Step = { at: number; hidden?: boolean; polls: number };
  const cases: { name: string; startsHidden: boolean; steps: Step[] }[] = [
    {
      name: 'a visible page polls at once and every 1500 ms',
      startsHidden: false,
      steps: [
        { at: 0, polls: 1 },
        { at: 1499, polls: 1 },
        { at: 1500, polls: 2 },
        { at: 4500, polls: 4 },
      ],
    },
    {
      name: 'hiding stops polling; showing polls at once and resumes the interval from then',
      startsHidden: false,
      steps: [
        { at: 0, polls: 1 },
        { at: 100, hidden: true, polls: 1 },
        { at: 60_000, polls: 1 },
        { at: 60_000, hidden: false, polls: 2 },
        { at: 61_499, polls: 2 },
        { at: 61_500, polls: 3 },
      ],
    },
    {
      name: 'a page that starts hidden polls first when shown',
      startsHidden: true,
      steps: [
        { at: 0, polls: 0 },
        { at: 30_000, polls: 0 },
        { at: 30_000, hidden: false, polls: 1 },
        { at: 31_500, polls: 2 },
      ],
    },
    {
      name: 'repeated visible events do not start a second interval',
      startsHidden: false,
      steps: [
        { at: 0, polls: 1 },
        { at: 10, hidden: false, polls: 1 },
        { at: 20, hidden: false, polls: 1 },
        { at: 1500, polls: 2 },
        { at: 3000, polls: 3 },
      ],
    },
  ];

  for (const { name, startsHidden, steps } of cases) {
    it(name, () => {
      const visibility = new FakeVisibility(startsHidden);
      const poll = vi.fn();
      const poller = new VisiblePoller(poll, 1500, visibility);
      let now = 0;
      let polls = 0;
      for (const step of steps) {
        vi.advanceTimersByTime(step.at - now);
        now = step.at;
        if (step.hidden !== undefined) visibility.set(step.hidden);
        expect(poll).toHaveBeenCalledTimes(step.polls);
        polls = step.polls;
      }
      poller.dispose();
      expect(visibility.listening).toBe(0);
      vi.advanceTimersByTime(10_000);
      expect(poll).toHaveBeenCalledTimes(polls);
    });
  }
});

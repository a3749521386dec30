import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BannerController, type BannerView } from './banner';

describe('attention banner timers', () => {
  let view: BannerView;
  let banner: BannerController;

  beforeEach(() => {
    vi.useFakeTimers();
    view = { text: '', visible: false };
    banner = new BannerController((v) => (view = v));
  });
  afterEach(() => {
    banner.dispose();
    vi.useRealTimers();
  });

  // Each step advances the clock to an absolute time, optionally acts, then checks the view.
  type Step = { at: number; act?: (b: BannerController) => void; text: string; visible: boolean };
  const cases: { name: string; steps: Step[] }[] = [
    {
      name: 'slides out at 4400 ms and leaves at 4680 ms',
      steps: [
        { at: 0, act: (b) => b.show('boom'), text: 'boom', visible: true },
        { at: 4399, text: 'boom', visible: true },
        { at: 4400, text: 'boom', visible: false },
        { at: 4679, text: 'boom', visible: false },
        { at: 4680, text: '', visible: false },
      ],
    },
    {
      name: 'the same text again keeps the first timers',
      steps: [
        { at: 0, act: (b) => b.show('same'), text: 'same', visible: true },
        { at: 3000, act: (b) => b.show('same'), text: 'same', visible: true },
        { at: 4400, text: 'same', visible: false },
        { at: 4500, act: (b) => b.show('same'), text: 'same', visible: true },
        { at: 4680, text: '', visible: false },
        { at: 5000, act: (b) => b.show('same'), text: 'same', visible: true },
        { at: 9399, text: 'same', visible: true },
        { at: 9680, text: '', visible: false },
      ],
    },
    {
      name: 'a new text restarts both timers',
      steps: [
        { at: 0, act: (b) => b.show('first'), text: 'first', visible: true },
        { at: 3000, act: (b) => b.show('second'), text: 'second', visible: true },
        { at: 4680, text: 'second', visible: true },
        { at: 7400, text: 'second', visible: false },
        { at: 7680, text: '', visible: false },
      ],
    },
    {
      name: 'dismiss slides out at once and clears 220 ms later',
      steps: [
        { at: 0, act: (b) => b.show('oops'), text: 'oops', visible: true },
        { at: 1000, act: (b) => b.dismiss(), text: 'oops', visible: false },
        { at: 1219, text: 'oops', visible: false },
        { at: 1220, text: '', visible: false },
      ],
    },
    {
      name: 'a different text shown within 220 ms of a dismiss stays',
      steps: [
        { at: 0, act: (b) => b.show('old'), text: 'old', visible: true },
        { at: 1000, act: (b) => b.dismiss(), text: 'old', visible: false },
        { at: 1100, act: (b) => b.show('new'), text: 'new', visible: true },
        { at: 1400, text: 'new', visible: true },
        { at: 5500, text: 'new', visible: false },
        { at: 5780, text: '', visible: false },
      ],
    },
    {
      name: 'clear empties at once and cancels the timers',
      steps: [
        { at: 0, act: (b) => b.show('gone'), text: 'gone', visible: true },
        { at: 100, act: (b) => b.clear(), text: '', visible: false },
        { at: 200, act: (b) => b.show('back'), text: 'back', visible: true },
        { at: 4599, text: 'back', visible: true },
        { at: 4600, text: 'back', visible: false },
        { at: 4880, text: '', visible: false },
      ],
    },
  ];

  for (const c of cases) {
    it(c.name, () => {
      let now = 0;
      for (const step of c.steps) {
        vi.advanceTimersByTime(step.at - now);
        now = step.at;
        step.act?.(banner);
        expect(view, `${c.name} at ${step.at} ms`).toEqual({ text: step.text, visible: step.visible });
      }
    });
  }
});

import { describe, expect, it } from 'vitest';
import { MockBackend } from '@/lib/mock-backend';
import type { Snapshot } from '@/lib/types';
import { generalRule, runUnderRule, saveRule, shareRule, type ActionRule } from './action-runner';

const answer = new MockBackend().snapshot();
const reloaded: Snapshot = { ...answer, connectionMode: 'reloaded' };

type Kind = 'general' | 'save' | 'share';
type Outcome = 'ok' | 'fails' | 'fails, reload fails';

/** Runs one action of a kind and lists, in order, everything it did. */
async function run(kind: Kind, outcome: Outcome): Promise<string[]> {
  const events: string[] = [];
  const setBusy = (busy: boolean) => events.push(`busy ${busy}`);
  const rules: Record<Kind, () => ActionRule> = {
    general: () => generalRule(setBusy),
    save: () => saveRule(setBusy, () => events.push('close editor')),
    share: () =>
      shareRule({
        begin: () => events.push('mark share'),
        note: (text) => events.push(`note ${text}`),
        end: () => events.push('unmark share'),
      }),
  };
  const call = () => (outcome === 'ok' ? Promise.resolve(answer) : Promise.reject('refused'));
  await runUnderRule(call, rules[kind](), {
    accept: (s) => events.push(s === answer ? 'accept answer' : `accept ${s.connectionMode}`),
    show: (text) => events.push(`show ${text}`),
    clear: () => events.push('clear banner'),
    reload: () => {
      events.push('reload');
      return outcome === 'fails' ? Promise.resolve(reloaded) : Promise.reject('reload refused');
    },
  });
  return events;
}

describe('action runner', () => {
  const cases: { kind: Kind; outcome: Outcome; events: string[] }[] = [
    { kind: 'general', outcome: 'ok', events: ['busy true', 'accept answer', 'clear banner', 'busy false'] },
    { kind: 'general', outcome: 'fails', events: ['busy true', 'show refused', 'reload', 'accept reloaded', 'busy false'] },
    { kind: 'general', outcome: 'fails, reload fails', events: ['busy true', 'show refused', 'reload', 'busy false'] },
    { kind: 'save', outcome: 'ok', events: ['busy true', 'accept answer', 'clear banner', 'close editor', 'busy false'] },
    { kind: 'save', outcome: 'fails', events: ['busy true', 'show refused', 'busy false'] },
    { kind: 'share', outcome: 'ok', events: ['mark share', 'accept answer', 'clear banner', 'unmark share'] },
    { kind: 'share', outcome: 'fails', events: ['mark share', 'show refused', 'note refused', 'unmark share'] },
  ];
  for (const { kind, outcome, events } of cases) {
    it(`${kind}, ${outcome}`, async () => {
      expect(await run(kind, outcome)).toEqual(events);
    });
  }
});

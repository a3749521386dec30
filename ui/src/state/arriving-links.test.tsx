import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../App';
import { MockBackend } from '../lib/mock-backend';
import { makeProfileLink, readProfileText } from '../lib/profile-link';

interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** A bridge like the desktop's: links handed over before the page listens wait for it. */
function installBridge() {
  const calls: Call[] = [];
  const waiting: string[] = [];
  let listener: ((link: string) => void) | null = null;
  window.vardelBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return new MockBackend().snapshot();
    },
    onLink: (next) => {
      listener = next;
      while (listener && waiting.length > 0) listener(waiting.shift()!);
    },
  };
  const handOver = (link: string) => act(async () => (listener ? listener(link) : void waiting.push(link)));
  return { calls, handOver };
}

const sample = readProfileText('{"name":"Linked relay","brokerBaseUrl":"https://relay.example.net/route","clientToken":"tok"}');
const link = makeProfileLink(sample);

const importField = () => document.getElementById('profile-import-text') as HTMLTextAreaElement | null;
const saves = (calls: Call[]) => calls.filter((c) => c.command === 'save_profile');

describe('links handed to the window', () => {
  afterEach(() => {
    delete window.vardelBridge;
  });

  it('opens the import dialog with a link that came before the page was up, and saves only when the user imports', async () => {
    const { calls, handOver } = installBridge();
    await handOver(link);
    await act(async () => void render(<App />));
    expect(screen.getByRole('dialog').textContent).toContain('Import profile');
    expect(importField()?.value).toBe(link);
    expect(saves(calls)).toHaveLength(0);

    await act(async () => screen.getByRole('button', { name: 'Import' }).click());
    expect(saves(calls)).toHaveLength(1);
    expect(saves(calls)[0]!.args.profile).toMatchObject({ name: 'Linked relay', brokerBaseUrl: 'https://relay.example.net/route' });
  });

  it('never replaces an open editor: the link waits until the editor closes', async () => {
    const { calls, handOver } = installBridge();
    await act(async () => void render(<App />));
    const profiles = screen.getByRole('region', { name: 'Profiles' });
    await act(async () => within(profiles).getByRole('button', { name: 'Add' }).click());
    const name = document.getElementById('profile-name') as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'Typed, not saved' } });

    await handOver(link);
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    expect(screen.getByRole('dialog').textContent).toContain('Add profile');
    expect((document.getElementById('profile-name') as HTMLInputElement).value).toBe('Typed, not saved');
    expect(importField()).toBeNull();

    await act(async () => screen.getByRole('button', { name: 'Cancel' }).click());
    expect(importField()?.value).toBe(link);
    expect(saves(calls)).toHaveLength(0);
  });

  it('offers links one at a time, the next once the dialog closes', async () => {
    const other = makeProfileLink({ ...sample, name: 'Second relay' });
    const { calls, handOver } = installBridge();
    await act(async () => void render(<App />));
    await handOver(link);
    await handOver(other);
    expect(importField()?.value).toBe(link);
    await act(async () => screen.getByRole('button', { name: 'Cancel' }).click());
    expect(importField()?.value).toBe(other);
    expect(saves(calls)).toHaveLength(0);
  });

  it('shows the usual import error for a link that is not a profile link, and opens nothing', async () => {
    const notAProfile = 'vardel://settings?tab=shares';
    let expected = '';
    try {
      readProfileText(notAProfile);
    } catch (reason) {
      expected = reason instanceof Error ? reason.message : String(reason);
    }
    expect(expected).not.toBe('');
    const { calls, handOver } = installBridge();
    await act(async () => void render(<App />));
    await handOver(notAProfile);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('attention-text').textContent).toBe(expected);
    expect(saves(calls)).toHaveLength(0);
  });
});

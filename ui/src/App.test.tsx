import { act, render, screen, within } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { MockBackend } from './lib/mock-backend';
import type { Snapshot } from './lib/types';

interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

function installBridge(): Call[] {
  const calls: Call[] = [];
  window.vardelBridge = {
    invoke: (command, args) =>
      new Promise((resolve, reject) => {
        calls.push({ command, args, resolve, reject });
      }),
  };
  return calls;
}

function seeded(mutate: (s: Snapshot) => void = () => {}): Snapshot {
  const s = new MockBackend().snapshot();
  mutate(s);
  return s;
}

describe('page state', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete window.vardelBridge;
    vi.useRealTimers();
  });

  it('shows the empty states before the first snapshot', () => {
    installBridge();
    render(<App />);
    expect(screen.getByTestId('status-pill').textContent).toBe('Disconnected');
    expect(screen.getByTestId('platform-line').textContent).toBe('Desktop client');
    expect(screen.getByTestId('port-chip-socks').textContent).toContain('Offline');
    expect(screen.getByTestId('port-chip-http').textContent).toContain('Offline');
    expect(screen.getByText('No profiles')).toBeTruthy();
    expect(screen.getByText('No public proxies')).toBeTruthy();
    expect(screen.getByText('Public listeners are available after the helper is connected.')).toBeTruthy();
    expect((screen.getByTestId('connect-button') as HTMLButtonElement).disabled).toBe(true);
    const modes = within(screen.getByRole('group', { name: 'Connection mode' })).getAllByRole('button');
    expect(modes.map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ['Proxy', false],
      ['System proxy', true],
      ['Tunnel', true],
    ]);
    const sources = within(screen.getByRole('group', { name: 'Log source' })).getAllByRole('button');
    expect(sources.map((b) => b.textContent)).toEqual(['Copy', 'Helper']);
    expect(screen.getByTestId('log-text').textContent).toBe('No output yet.');
  });

  it('polls at once and every 1500 ms without waiting for answers, sending an empty object', async () => {
    const calls = installBridge();
    render(<App />);
    expect(calls.map((c) => c.command)).toEqual(['load_snapshot']);
    await act(async () => {
      vi.advanceTimersByTime(1499);
    });
    expect(calls).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(1 + 1500 * 3);
    });
    expect(calls).toHaveLength(5);
    for (const c of calls) expect(c).toMatchObject({ command: 'load_snapshot', args: {} });
  });

  it('shows whatever answer arrives last, and keeps the snapshot when a poll fails', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    const [first, second] = calls;
    await act(async () => {
      second!.resolve(seeded((s) => (s.profiles[0]!.name = 'Newer')));
    });
    await act(async () => {
      first!.resolve(seeded((s) => (s.profiles[0]!.name = 'Older')));
    });
    expect(screen.getByTestId('selected-profile-name').textContent).toBe('Older');
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    await act(async () => {
      calls[2]!.reject({ code: 7 });
    });
    expect(screen.getByTestId('attention-text').textContent).toBe('{\n  "code": 7\n}');
    expect(screen.getByTestId('selected-profile-name').textContent).toBe('Older');
  });

  it('falls back to the first profile for the connection card but draws no item selected', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(seeded((s) => (s.selectedProfileId = 'gone')));
    });
    expect(screen.getByTestId('selected-profile-name').textContent).toBe('Frankfurt relay');
    expect(document.querySelectorAll('[data-selected="true"]')).toHaveLength(0);
    expect(screen.getAllByRole('button', { name: 'Copy' })).toHaveLength(1);
    expect((screen.getByTestId('connect-button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('offers log buttons only for shares with a status, labelled by name or Share', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(
        seeded((s) => {
          s.platform.tunnelModeSupported = false;
          // The first share loses its status; a status for an unknown share appears.
          s.shareStatuses = [s.shareStatuses[1]!, { ...s.shareStatuses[1]!, shareId: 'ghost' }];
          s.shareLogTails.push({ shareId: 'ghost', tail: 'ghost tail' });
        }),
      );
    });
    const sources = within(screen.getByRole('group', { name: 'Log source' })).getAllByRole('button');
    expect(sources.map((b) => b.textContent)).toEqual(['Copy', 'Helper', 'Lab HTTP', 'Share']);
  });

  it('disables the mode, connect and share buttons while an action runs, and nothing else', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(seeded());
    });
    const systemMode = screen.getByRole('button', { name: 'System proxy' }) as HTMLButtonElement;
    await act(async () => {
      systemMode.click();
    });
    const pending = calls.find((c) => c.command === 'set_connection_mode')!;
    expect(pending.args).toEqual({ mode: 'system' });
    const disabled = (name: string) => screen.getAllByRole('button', { name: new RegExp(`^${name}\\b`) }).map((b) => (b as HTMLButtonElement).disabled);
    const modes = within(screen.getByRole('group', { name: 'Connection mode' })).getAllByRole('button') as HTMLButtonElement[];
    expect(modes.map((b) => b.disabled)).toEqual([true, true, true]);
    expect((screen.getByTestId('connect-button') as HTMLButtonElement).disabled).toBe(true);
    expect(disabled('Stop')).toEqual([true]);
    expect(disabled('Start')).toEqual([true]);
    for (const name of ['Add', 'Import', 'Edit', 'Copy', 'Delete', 'Helper']) expect(disabled(name).every((d) => !d), name).toBe(true);
    await act(async () => {
      pending.resolve(seeded((s) => (s.connectionMode = 'system')));
    });
    expect(modes.map((b) => b.disabled)).toEqual([false, false, false]);
    expect(systemMode.getAttribute('data-active')).toBe('true');
    expect((screen.getByTestId('connect-button') as HTMLButtonElement).disabled).toBe(false);
  });

  it('moves the share indicator to the latest start or stop and clears it when either call ends', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(seeded());
    });
    const states = () => screen.getAllByTestId('share-card').map((c) => c.getAttribute('data-state'));
    expect(states()).toEqual(['active', 'stopped']);
    await act(async () => {
      (screen.getByRole('button', { name: 'Stop Office SOCKS' }) as HTMLButtonElement).click();
    });
    expect(states()).toEqual(['stopping', 'stopped']);
    await act(async () => {
      (screen.getByRole('button', { name: 'Start Lab HTTP' }) as HTMLButtonElement).click();
    });
    expect(states()).toEqual(['active', 'starting']);
    const stop = calls.find((c) => c.command === 'stop_share')!;
    const start = calls.find((c) => c.command === 'start_share')!;
    await act(async () => {
      stop.reject('stop failed');
    });
    expect(states()).toEqual(['active', 'stopped']);
    expect(screen.getAllByTestId('share-status-line').map((l) => l.textContent)).toEqual(['stop failed', 'Stopped']);
    await act(async () => {
      start.resolve(seeded());
    });
    expect(states()).toEqual(['active', 'stopped']);
    // No reload follows a failed share action.
    expect(calls.filter((c) => c.command === 'load_snapshot')).toHaveLength(1);
  });

  it('reloads once after a failed action and not after a failed save', async () => {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(seeded());
    });
    const polls = () => calls.filter((c) => c.command === 'load_snapshot');
    const selected = document.querySelector('[data-selected="true"]')!;
    await act(async () => {
      within(selected as HTMLElement).getByRole('button', { name: 'Delete' }).click();
    });
    await act(async () => {
      calls.find((c) => c.command === 'delete_profile')!.reject('failed to write profiles');
    });
    expect(polls()).toHaveLength(2);
    expect(screen.getByTestId('attention-text').textContent).toBe('failed to write profiles');
    // The reload's answer replaces the snapshot; its failure would be ignored.
    await act(async () => {
      polls()[1]!.resolve(seeded((s) => (s.profiles[0]!.name = 'Reloaded')));
    });
    expect(screen.getByTestId('selected-profile-name').textContent).toBe('Reloaded');

    await act(async () => {
      within(document.querySelector('[data-selected="true"]') as HTMLElement).getByRole('button', { name: 'Edit' }).click();
    });
    await act(async () => {
      (screen.getByRole('button', { name: 'Save profile' }) as HTMLButtonElement).click();
    });
    await act(async () => {
      calls.find((c) => c.command === 'save_profile')!.reject(new Error('profile name is required'));
    });
    expect(polls()).toHaveLength(2);
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByTestId('attention-text').textContent).toBe('profile name is required');
  });
});

describe('redraws', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    delete window.vardelBridge;
    vi.useRealTimers();
  });

  it('draws nothing when a poll brings the snapshot already shown, and redraws when it changes', async () => {
    const calls = installBridge();
    const commits: string[] = [];
    render(
      <Profiler id="page" onRender={(_id, phase) => commits.push(phase)}>
        <App />
      </Profiler>,
    );
    await act(async () => {
      calls[0]!.resolve(seeded());
    });
    const drawn = commits.length;
    for (let poll = 1; poll <= 3; poll++) {
      await act(async () => {
        vi.advanceTimersByTime(1500);
      });
      await act(async () => {
        calls[poll]!.resolve(seeded());
      });
    }
    expect(commits.length).toBe(drawn);
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    await act(async () => {
      calls[4]!.resolve(seeded((s) => (s.helperLogTail = 'one more line')));
    });
    expect(commits.length).toBe(drawn + 1);
    expect(screen.getByTestId('log-text').textContent).toBe('one more line');
  });
});

describe('for keyboards and screen readers', () => {
  afterEach(() => {
    delete window.vardelBridge;
  });

  async function shown(snapshot: Snapshot) {
    const calls = installBridge();
    render(<App />);
    await act(async () => {
      calls[0]!.resolve(snapshot);
    });
    return calls;
  }

  it("names each share card's buttons after the share", async () => {
    const calls = await shown(seeded());
    const names = (card: HTMLElement) => within(card).getAllByRole('button').map((b) => b.getAttribute('aria-label') ?? b.textContent);
    const [office, lab] = screen.getAllByTestId('share-card');
    expect(names(office!)).toEqual(['Stop Office SOCKS', 'Edit Office SOCKS', 'Delete Office SOCKS']);
    expect(names(lab!)).toEqual(['Start Lab HTTP', 'Edit Lab HTTP', 'Delete Lab HTTP']);
    for (const name of ['Stop Office SOCKS', 'Edit Office SOCKS', 'Delete Office SOCKS', 'Start Lab HTTP', 'Edit Lab HTTP', 'Delete Lab HTTP']) {
      expect(screen.getAllByRole('button', { name }), name).toHaveLength(1);
    }
    await act(async () => {
      (screen.getByRole('button', { name: 'Start Lab HTTP' }) as HTMLButtonElement).click();
    });
    expect(screen.getByRole('button', { name: 'Starting Lab HTTP' })).toBeTruthy();
    await act(async () => {
      calls.find((c) => c.command === 'start_share')!.resolve(seeded());
    });
  });

  it('puts only phrasing content inside buttons', async () => {
    await shown(seeded());
    const flow = 'address, article, aside, blockquote, div, dl, fieldset, figure, footer, form, h1, h2, h3, h4, h5, h6, header, hr, li, main, nav, ol, p, pre, section, table, ul';
    const offenders = [...document.querySelectorAll('button')]
      .filter((button) => button.querySelector(flow) !== null)
      .map((button) => `${button.textContent}: ${button.querySelector(flow)!.tagName.toLowerCase()}`);
    expect(offenders).toEqual([]);
    expect(screen.getAllByTestId('profile-item').map((item) => within(item).getAllByRole('button')[0]!.textContent)).toEqual([
      'Frankfurt relayH2 ctlhttps://fra.relay.example.net/route',
      'Amsterdam backupH1 ctlhttps://ams.relay.example.net/route',
      'Home labH2 ctlhttps://broker.home.example.org/route',
    ]);
  });

  it('groups the log source buttons without claiming toolbar keys', async () => {
    await shown(seeded());
    expect(screen.queryByRole('toolbar')).toBeNull();
    const sources = within(screen.getByRole('group', { name: 'Log source' })).getAllByRole('button');
    expect(sources.map((b) => b.textContent)).toEqual(['Copy', 'Helper', 'Tunnel', 'Office SOCKS', 'Lab HTTP']);
  });
});

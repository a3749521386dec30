import { useCallback, useRef, useState } from 'react';
import type { Snapshot } from '@/lib/types';

/**
 * The page's snapshot. An answer equal to the one shown leaves the state
 * alone, so a poll that brings nothing new redraws nothing.
 */
export function useSnapshot(): [Snapshot | null, (next: Snapshot) => void] {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const shownText = useRef<string | null>(null);
  const accept = useCallback((next: Snapshot) => {
    const text = JSON.stringify(next);
    if (text === shownText.current) return;
    shownText.current = text;
    setSnapshot(next);
  }, []);
  return [snapshot, accept];
}

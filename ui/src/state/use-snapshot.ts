import { useCallback, useRef, useState } from 'react';
import { sameJson } from '@/lib/same-json';
import type { Snapshot } from '@/lib/types';

/**
 * The page's snapshot. An answer equal to the one shown leaves the state
 * alone, so a poll that brings nothing new redraws nothing.
 */
export function useSnapshot(): [Snapshot | null, (next: Snapshot) => void] {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const shown = useRef<Snapshot | null>(null);
  const accept = useCallback((next: Snapshot) => {
    if (shown.current !== null && sameJson(shown.current, next)) return;
    shown.current = next;
    setSnapshot(next);
  }, []);
  return [snapshot, accept];
}

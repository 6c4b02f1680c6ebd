// The phone layout: the mirror client on a viewport at most 820 px wide, recomputed on every
// window resize.
import { useEffect, useState } from 'react';

export function usePhoneLayout(mirror: boolean): boolean {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  return mirror && width <= 820;
}

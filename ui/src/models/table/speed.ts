// How long a model makes the user wait, in levels 0 (very slow or unmeasured) to 4 (very fast).
const THRESHOLDS = [2, 3.5, 7.5, 20];

export function speedLevel(wait: number | undefined): number {
    if (wait === undefined || !Number.isFinite(wait)) return 0;
    return THRESHOLDS.filter((limit) => wait < limit).length;
}

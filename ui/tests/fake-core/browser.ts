// Page-test entry: installs the fake core before the page's scripts run, from the scenario that the
// test placed in `__FAKE_SCENARIO__`, and leaves it at `__FAKE_CORE__` for the test to drive.
import { installFakeCore, type FakeCore, type FakeScenario } from "./fakeCore";

declare global {
    interface Window {
        __FAKE_SCENARIO__?: FakeScenario;
        __FAKE_CORE__?: FakeCore;
    }
}

window.__FAKE_CORE__ = installFakeCore(window, window.__FAKE_SCENARIO__ ?? {});

import { Component, type ErrorInfo, type ReactNode } from "react";

// Renders nothing in place of a child that failed, for as long as the guard stays mounted.
export class RenderGuard extends Component<{ context: string; children: ReactNode }, { failed: boolean }> {
    state = { failed: false };

    static getDerivedStateFromError() {
        return { failed: true };
    }

    componentDidCatch(error: Error, info: ErrorInfo) {
        console.error(`Error rendering ${this.props.context}:`, error, info.componentStack);
    }

    render() {
        return this.state.failed ? null : this.props.children;
    }
}

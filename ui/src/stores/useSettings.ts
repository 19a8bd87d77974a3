import { useEffect } from "react";
import { useShallow } from "zustand/react/shallow";
import { useSettingsStore } from "./settingsStore";

// A view's access to the settings state; the first view to use it while loading starts it.
export function useSettings() {
    const view = useSettingsStore(
        useShallow((s) => ({
            settings: s.settings,
            isLoading: s.isLoading,
            isUpdatingMap: s.isUpdating,
            audioDevices: s.audioDevices,
            outputDevices: s.outputDevices,
            postProcessModelOptions: s.postProcessModelOptions,
            postProcessApiKeyErrors: s.postProcessApiKeyErrors,
            updateChecksLocked: s.updateChecksLocked,
            updateSetting: s.updateSetting,
            resetSetting: s.resetSetting,
            refreshSettings: s.refreshSettings,
            refreshAudioDevices: s.refreshAudioDevices,
            refreshOutputDevices: s.refreshOutputDevices,
            updateBinding: s.updateBinding,
            resetBinding: s.resetBinding,
            getSetting: s.getSetting,
            setPostProcessProvider: s.setPostProcessProvider,
            updatePostProcessBaseUrl: s.updatePostProcessBaseUrl,
            updatePostProcessApiFormat: s.updatePostProcessApiFormat,
            updatePostProcessApiKey: s.updatePostProcessApiKey,
            updatePostProcessModel: s.updatePostProcessModel,
            fetchPostProcessModels: s.fetchPostProcessModels,
            initialize: s.initialize,
        })),
    );
    const { isLoading, initialize, isUpdatingMap, settings, ...rest } = view;

    useEffect(() => {
        if (isLoading) void initialize();
    }, [isLoading, initialize]);

    return {
        ...rest,
        settings,
        isLoading,
        isUpdating: (key: string) => isUpdatingMap[key] ?? false,
        audioFeedbackEnabled: settings?.audio_feedback ?? false,
    };
}

#pragma once

#include "core/CMirelError.h"
#include "core/CParamSetListener.h"
#include "core/CParamValue.h"

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <vector>

class CMirelProcessor;
class CMirelProcessorEditor;

/** An ordered, named set of typed parameters. Values are appended in descriptor-table order, so a
    value's Id is its position; the order never changes and values are removed only all together.

    A change of any value (from any thread, or from a UI control sharing its source) reaches, later
    and on the message thread, the set's listener, then its owning processor, then that processor's
    editor, each with the value's Id. The text form ("ParamSet" with "ParamValue" elements) is also
    the preset file format and the content of the processors' saved state.

    The set takes no lock: it is built by one thread before others use it, and its structure stays
    fixed while audio runs. */
class CParamSet : public juce::Value::Listener
{
public:
    /** A listener set (track list, playlist collection, playlist manager). */
    explicit CParamSet (CParamSetListener* listener);
    /** A processor set. */
    explicit CParamSet (CMirelProcessor* owner);
    /** A processor set holding copies of the given values; nothing of the program needs it. */
    CParamSet (CMirelProcessor* owner, const std::vector<CParamValue*>& values);
    CParamSet (const CParamSet&) = delete;
    CParamSet& operator= (const CParamSet&) = delete;
    /** Forgets owner, editor and listener first, so nobody is told during teardown. */
    ~CParamSet() override;

    void valueChanged (juce::Value& value) override;
    /** Makes the set listen to every value it holds; repeated calls change nothing. */
    virtual CMirelError listenToValues();
    virtual CMirelError verify();

    void setName (juce::String name) { Name = std::move (name); }
    void setProcessorName (juce::String name) { m_processorName = std::move (name); }
    juce::String getName() const { return Name; }
    juce::String getProcessorName() const { return m_processorName; }
    juce::String getCategory() const { return Category; }

    void setEditor (CMirelProcessorEditor* editor) { m_editor = editor; }
    CMirelProcessorEditor* getEditor() const { return m_editor; }
    CMirelProcessor* getOwner() const { return m_owner; }
    CParamSetListener* getListener() const { return m_listener; }

    /** The value at that position, or null when the index is outside the set. */
    CParamValue* getParam (int index) const;
    int getNumValues() const { return (int) m_values.size(); }
    /** Appends a value, which the set then owns; a null value is ignored. The set does not start
        listening to it: builders call listenToValues once the last value is in. */
    void addValue (std::unique_ptr<CParamValue> value);

    /** Code 4 for a null listener or an index outside the set. */
    CMirelError addValueListener (int index, juce::Value::Listener* listener);
    CMirelError removeValueListener (int index, juce::Value::Listener* listener);
    /** Makes the caller's value (a control's) share the content of the value at that position. */
    CMirelError linkValue (int index, juce::Value& value);
    CMirelError linkParamValue (int index, CParamValue* other);

    /** Needs at least as many values as other: copies other's values into the first positions.
        Takes other's Name, ProcessorName and Category in every case. */
    bool copyFrom (const CParamSet* other);
    /** Needs other to have at most as many values: copies this set's first values into other's,
        and this Name into other's Name. */
    bool copyTo (CParamSet* other) const;
    /** Stops listening to the values, then deletes them from the last to the first. */
    void clear();

    CMirelError toXml (juce::String& out) const;
    /** Reads a text form. With as many values as the document has ParamValue elements, the values
        are overwritten by position; with another non-zero count only Name and Category are taken;
        an empty set is filled (and does not listen to the new values). Code 3 for a document
        without a root, a refused processor name ("EQ Presets" into a set named "ParamSet") or a
        value of unknown type; code 2 when memory runs out while filling. */
    CMirelError fromXml (const juce::String& text);

    /** Writes the text form as a UTF-8 file (replacing it through a temporary file). */
    bool saveToFile (const juce::String& path) const;
    /** Reads a file written by saveToFile: false when it is missing or unreadable, true otherwise,
        whatever the reading of its content reported. */
    bool loadFromFile (const juce::String& path);

    /** Writes a listing of the set to the debug trace. */
    void dump() const;

    juce::String Name;
    juce::String Category;

private:
    juce::String m_processorName;
    std::vector<std::unique_ptr<CParamValue>> m_values;
    CMirelProcessor* m_owner = nullptr;
    CMirelProcessorEditor* m_editor = nullptr;
    CParamSetListener* m_listener = nullptr;

    CMirelError readValues (const juce::XmlElement& root);
};
